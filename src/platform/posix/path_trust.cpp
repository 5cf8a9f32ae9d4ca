#include "platform/posix/path_trust.h"

#include <sys/stat.h>

#include <cerrno>
#include <deque>
#include <string_view>

namespace velmarin::platform::posix {
namespace {

// The most links one walk follows, as Linux does before it answers ELOOP.
constexpr int kMaxLinks = 40;

// Puts the names of `path` in front of `names`, in order; "" and "." are left out.
void prependNames(std::string_view path, std::deque<std::string>& names) {
  std::deque<std::string> mine;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view name = path.substr(0, slash);
    if (!name.empty() && name != ".") mine.emplace_back(name);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  names.insert(names.begin(), mine.begin(), mine.end());
}

std::string parentOf(const std::string& folder) {
  const std::size_t slash = folder.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : folder.substr(0, slash);
}

std::string childOf(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

PathVerdict unprotected(std::string where) { return {PathVerdict::Kind::Unprotected, std::move(where), 0}; }
PathVerdict failed(std::string where, int error) { return {PathVerdict::Kind::Failed, std::move(where), error}; }

}  // namespace

bool isProtected(const Entry& entry, uid_t self) {
  const bool ownedBySystem = entry.owner == 0 || entry.owner == self;
  return ownedBySystem && (entry.mode & (S_IWGRP | S_IWOTH)) == 0;
}

PathVerdict judgePath(const std::string& absolute, uid_t self, const Lookup& lookup) {
  std::string current = "/";
  const auto root = lookup(current);
  if (!root) return failed(current, root.error());
  if (!isProtected(*root, self)) return unprotected(current);

  std::deque<std::string> names;
  prependNames(absolute, names);
  int links = 0;
  // `current` is always a protected folder: nobody else can add, remove or rename its names.
  while (!names.empty()) {
    const std::string name = std::move(names.front());
    names.pop_front();
    if (name == "..") {
      current = parentOf(current);  // an ancestor, checked on the way down
      continue;
    }
    const std::string next = childOf(current, name);
    const auto entry = lookup(next);
    if (!entry) {
      // Nothing there, and only root or this user could put something there.
      if (entry.error() == ENOENT || entry.error() == ENOTDIR) return {};
      return failed(next, entry.error());
    }
    switch (entry->kind) {
      case Entry::Kind::Link:
        // The link sits in a protected folder, so nobody else can change where it points.
        if (++links > kMaxLinks) return failed(next, ELOOP);
        if (entry->target.starts_with('/')) current = "/";
        prependNames(entry->target, names);
        break;
      case Entry::Kind::Folder:
        if (!isProtected(*entry, self)) return unprotected(next);
        current = next;
        break;
      case Entry::Kind::Other:
        // Anything after a file name leads nowhere; the start fails with its own error.
        if (!isProtected(*entry, self)) return unprotected(next);
        return {};
    }
  }
  return {};
}

}  // namespace velmarin::platform::posix
