// The router without a network: which route a request reaches (exact paths, one
// parameter anywhere, the exact route before the parameter one), 404 against 405 (also
// for methods nobody routes), HEAD as GET, the query string, the embedded files, the
// guards; and the helpers its routes use (JSON answers, the constant-time compare).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "http/guard.h"
#include "http/json.h"
#include "http/router.h"
#include "testWeb.h"

namespace velmarin::http {
namespace {

// Drives a small sample router and its helpers with tables of cases, calling them directly instead
// of through a socket. Each sample handler writes its own tag and what it received into the body,
// so comparing the body shows which route ran and with which parameter or query values. A target
// goes through ParseTarget first, which fills the request's path and query, and only then to the
// router. The later tests check the target parser, a guard in front of the routes, the text
// compare and the JSON encoding.
std::string joined(const std::vector<std::string>& values) {
  std::string out;
  for (const std::string& v : values) out += (out.empty() ? "" : "|") + v;
  return out;
}

// Returns an empty text when there is no Allow header, so a blank `allow` in a case also checks
// that none was sent.
std::string allowOf(const Response& res) {
  for (const auto& [name, value] : res.headers) {
    if (name == "Allow") return value;
  }
  return {};
}

// The handlers set only the body, so the 200 expected by the tests is not their doing. The
// "ativas" route is added after the "{id}" route on purpose for the tables: it must win by being
// exact, not by being registered first.
Router sampleRouter() {
  Router r;
  r.handle("GET", "/api/status", [](const Request&, Response& res) { res.body = "status"; });
  r.handle("POST", "/api/status/reset", [](const Request& req, Response& res) { res.body = "reset:" + req.body; });
  r.handle("DELETE", "/api/execucoes/{id}", [](const Request& req, Response& res) { res.body = "del:" + req.param; });
  r.handle("GET", "/api/execucoes/{id}", [](const Request& req, Response& res) { res.body = "get:" + req.param; });
  r.handle("GET", "/api/execucoes/ativas", [](const Request&, Response& res) { res.body = "ativas"; });
  r.handle("POST", "/api/execucoes/{id}/cancelar",
           [](const Request& req, Response& res) { res.body = "cancelar:" + req.param; });
  // For "chave=a%2Fb&id=7&chave=c+d&chave=" the values are "a/b", "c d" and an empty one, which
  // gives "lista:a/b|c d|;7"; the trailing bar is the empty value. A dash stands for an id that is
  // absent.
  r.handle("GET", "/api/execucoes", [](const Request& req, Response& res) {
    res.body = "lista:" + joined(req.queryValues("chave")) + ";" + req.queryValue("id").value_or("-");
  });
  r.files(testWeb());
  return r;
}

// What a request made of a method and a target gets from the router.
Response serve(const Router& r, const std::string& method, const std::string& target) {
  Request req{.method = method};
  // A function that returns a value cannot use ASSERT_TRUE, so a refused target is reported here
  // and the request is still served.
  EXPECT_TRUE(ParseTarget(target, req)) << target;
  Response res;
  r.serve(req, res);
  return res;
}

TEST(Router, PicksTheRouteOrTellsWhatIsWrong) {
  struct Case {
    std::string method, target;
    int status;
    std::string body, allow;
  };
  // HEAD rows expect the full GET body, so at this level the router does not drop it. Allow lists
  // only methods registered for that path, and HEAD is not among them even where GET is.
  const Case cases[] = {
      {"GET", "/api/status", 200, "status", ""},
      {"HEAD", "/api/status", 200, "status", ""},
      {"POST", "/api/status", 405, "Method Not Allowed\n", "GET"},
      {"BREW", "/api/status", 405, "Method Not Allowed\n", "GET"},
      {"BREW", "/api/nada", 404, "404 page not found\n", ""},
      {"GET", "/api/status/", 404, "404 page not found\n", ""},
      {"GET", "/API/STATUS", 404, "404 page not found\n", ""},
      {"GET", "/api//status", 404, "404 page not found\n", ""},
      {"GET", "/api/status?x=1", 200, "status", ""},
      {"GET", "/api/execucoes/abc-1", 200, "get:abc-1", ""},
      {"GET", "/api/execucoes/a%20b", 200, "get:a b", ""},
      {"DELETE", "/api/execucoes/abc-1", 200, "del:abc-1", ""},
      {"PUT", "/api/execucoes/abc-1", 405, "Method Not Allowed\n", "DELETE, GET"},
      {"GET", "/api/execucoes/", 404, "404 page not found\n", ""},
      {"GET", "/api/execucoes/a/b", 404, "404 page not found\n", ""},
      // The exact route wins over the parameter; the parameter still takes other methods.
      {"GET", "/api/execucoes/ativas", 200, "ativas", ""},
      {"DELETE", "/api/execucoes/ativas", 200, "del:ativas", ""},
      // A parameter in the middle of the path.
      {"POST", "/api/execucoes/42/cancelar", 200, "cancelar:42", ""},
      {"GET", "/api/execucoes/42/cancelar", 405, "Method Not Allowed\n", "POST"},
      {"POST", "/api/execucoes//cancelar", 404, "404 page not found\n", ""},
      {"POST", "/api/execucoes/42/cancelar/x", 404, "404 page not found\n", ""},
      {"POST", "/api/execucoes/42/excluir", 404, "404 page not found\n", ""},
      // Query strings: repeated names in order, percent escapes and '+' decoded.
      {"GET", "/api/execucoes", 200, "lista:;-", ""},
      {"GET", "/api/execucoes?chave=a%2Fb&id=7&chave=c+d&chave=", 200, "lista:a/b|c d|;7", ""},
      {"GET", "/api/execucoes?id=%C3%A7", 200, "lista:;\xC3\xA7", ""},
      {"GET", "/nada", 404, "404 page not found\n", ""},
  };
  const Router r = sampleRouter();
  for (const Case& c : cases) {
    const Response res = serve(r, c.method, c.target);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(allowOf(res), c.allow) << c.method << " " << c.target;
  }
}

TEST(Router, ServesTheEmbeddedFilesAndNothingBesideThem) {
  struct Case {
    std::string method, target;
    int status;
    std::string file;  // the tree's file whose bytes and type the answer carries
    std::string type;
  };
  const Case cases[] = {
      {"GET", "/", 200, "index.html", "text/html; charset=utf-8"},
      {"HEAD", "/", 200, "index.html", "text/html; charset=utf-8"},
      {"GET", "/index.html", 200, "index.html", "text/html; charset=utf-8"},
      {"GET", "/js/app.js", 200, "js/app.js", "text/javascript; charset=utf-8"},
      {"GET", "/css/style.css", 200, "css/style.css", "text/css; charset=utf-8"},
      {"GET", "/icon.png", 200, "icon.png", "image/png"},
      {"GET", "/favicon.ico", 200, "favicon.ico", "image/x-icon"},
      {"POST", "/index.html", 405, "", ""},
      {"GET", "/js", 404, "", ""},
      {"GET", "/js/", 404, "", ""},
      {"GET", "/js/../index.html", 404, "", ""},
      {"GET", "/%2e%2e/index.html", 404, "", ""},
      {"GET", "//index.html", 404, "", ""},
      {"GET", "/JS/APP.JS", 404, "", ""},
      {"GET", "/nada.png", 404, "", ""},
  };
  const Router r = sampleRouter();
  for (const Case& c : cases) {
    const Response res = serve(r, c.method, c.target);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    // Only the 200 rows name a file, so the others stop before the lookup in the tree.
    if (c.status != 200) continue;
    const File& file = testWeb().at(c.file);
    EXPECT_EQ(res.body, file.bytes) << c.target;
    EXPECT_EQ(res.contentType, c.type) << c.target;
  }
  // A file path refuses other methods just as a route does, naming GET as the one allowed.
  EXPECT_EQ(allowOf(serve(r, "POST", "/index.html")), "GET");
  // The build compiled the files in byte for byte, the empty one too.
  EXPECT_EQ(testWeb().size(), 5U);
  EXPECT_EQ(testWeb().at("css/style.css").bytes.size(), 0U);
  // The PNG signature holds a CR LF pair and a lone LF, so a build step that translated line ends
  // would show up here.
  EXPECT_EQ(testWeb().at("icon.png").bytes.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
}

TEST(Router, ReadsTheTargetOrRefusesIt) {
  struct Case {
    std::string target;
    bool ok;
    std::string path;
    Fields query;
  };
  // Splitting comes before decoding: in "k=a+b%2Bc%26&k=2" the plus turns into a space, while %2B
  // and %26 become a literal plus and ampersand that separate nothing. In "flag&&=v&k=" the empty
  // piece between the ampersands is dropped, but a missing name or value is kept as empty text.
  // Only the first question mark starts the query.
  const Case cases[] = {
      {"/", true, "/", {}},
      {"/a%20b/c", true, "/a b/c", {}},
      {"/p?", true, "/p", {}},
      {"/p?k=a+b%2Bc%26&k=2", true, "/p", {{"k", "a b+c&"}, {"k", "2"}}},
      {"/p?flag&&=v&k=", true, "/p", {{"flag", ""}, {"", "v"}, {"k", ""}}},
      {"/p?q=a?b", true, "/p", {{"q", "a?b"}}},
      {"/p%2Fq", false, "", {}},  // an encoded slash would make one segment look like two
      {"/p%00", false, "", {}},
      {"/p%4", false, "", {}},
      {"/p%zz", false, "", {}},
      {"/p?a=%zz", false, "", {}},
      {"/p?a=%00", false, "", {}},
      {"p", false, "", {}},
      {"*", false, "", {}},
      {"http://127.0.0.1/p", false, "", {}},
      {"", false, "", {}},
  };
  for (const Case& c : cases) {
    Request req;
    EXPECT_EQ(ParseTarget(c.target, req), c.ok) << c.target;
    // What a refused target leaves in the request is not part of the contract tested here.
    if (!c.ok) continue;
    EXPECT_EQ(req.path, c.path) << c.target;
    EXPECT_EQ(req.query, c.query) << c.target;
  }
}

TEST(Router, AGuardStandsBeforeEveryRouteUnderItsPrefix) {
  Router r = sampleRouter();
  // The guard is added after the routes and must still cover them.
  r.guard("/api/", RequireHeader("X-Velmarin-Chave", "s3gredo"));
  struct Case {
    std::string target;
    Fields headers;
    int status;
  };
  // The header's name is matched without regard to case, its value exactly, down to a trailing
  // space. Sending the header twice is refused even when both values are right.
  const Case cases[] = {
      {"/api/status", {{"X-Velmarin-Chave", "s3gredo"}}, 200},
      {"/api/status", {{"x-velmarin-chave", "s3gredo"}}, 200},
      {"/api/status", {}, 401},
      {"/api/status", {{"X-Velmarin-Chave", ""}}, 401},
      {"/api/status", {{"X-Velmarin-Chave", "s3gred"}}, 401},
      {"/api/status", {{"X-Velmarin-Chave", "s3gredo "}}, 401},
      {"/api/status", {{"X-Velmarin-Chave", "S3GREDO"}}, 401},
      {"/api/status", {{"X-Velmarin-Chave", "s3gredo"}, {"X-Velmarin-Chave", "s3gredo"}}, 401},
      {"/api/status", {{"X-Outra", "s3gredo"}}, 401},
      // Refused before the router could tell whether the path exists.
      {"/api/nada", {}, 401},
      {"/api/nada", {{"X-Velmarin-Chave", "s3gredo"}}, 404},
      // Files stay open.
      {"/", {}, 200},
      {"/js/app.js", {}, 200},
  };
  for (const Case& c : cases) {
    // ParseTarget must leave the method and headers set here alone, or the rows that expect 200
    // would fail.
    Request req{.method = "GET", .headers = c.headers};
    ASSERT_TRUE(ParseTarget(c.target, req));
    Response res;
    r.serve(req, res);
    EXPECT_EQ(res.status, c.status) << c.target << " with " << c.headers.size() << " header(s)";
    if (c.status == 401) {
      EXPECT_EQ(res.body, "Unauthorized\n");
    }
  }
}

TEST(ConstantTimeEqual, ComparesWholeTexts) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // The explicit length 3 keeps the zero byte and what follows it. Without it both texts would end
  // at "a" and compare equal, and the row would no longer test the bytes after a zero.
  const Case cases[] = {
      {"", "", true},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {"ab", "abc", false},
      {"", "a", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  // Only the results are checked; the time the compare takes is not measured.
  for (const Case& c : cases) EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(JSONAnswer, EscapesForHTMLAndReplacesInvalidUTF8) {
  Response res;
  // The ordered type keeps keys in the order they were added, which the fixed text expected below
  // relies on; the plain json type would sort them as ok, saida, texto.
  nlohmann::ordered_json value;
  value["texto"] = "<b>A&B</b>";
  value["saida"] = "gbak: arquivo \xE7\xE3o \xFF fim";  // Latin-1 bytes from a tool's console
  value["ok"] = "ação";
  WriteJSON(res, 201, value);
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.contentType, "application/json; charset=utf-8");
  // Each of the three invalid bytes becomes its own replacement character, EF BF BD, while the
  // valid UTF-8 in "ação" passes through unescaped. The answer ends with a line break.
  EXPECT_EQ(res.body,
            "{\"texto\":\"\\u003cb\\u003eA\\u0026B\\u003c/b\\u003e\","
            "\"saida\":\"gbak: arquivo \xEF\xBF\xBD\xEF\xBF\xBDo \xEF\xBF\xBD fim\","
            "\"ok\":\"ação\"}\n");
  // Whatever the escapes, a JSON reader gets the texts back.
  EXPECT_EQ(nlohmann::json::parse(res.body)["texto"], "<b>A&B</b>");
  // The encoder adds the closing line break itself, without a Response involved.
  EXPECT_EQ(EncodeJSON(nlohmann::json::array({1, "x"})), "[1,\"x\"]\n");
}

}  // namespace
}  // namespace velmarin::http
