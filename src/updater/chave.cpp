/*
 * Defines the public key text for releases from a build setting.
 */
#include "updater/chave.h"

#include "updater/verify.h"

namespace velmarin::updater {

const std::string_view chavePublica = VELMARIN_UPDATE_PUBKEY_TEXTO;

}  // namespace velmarin::updater
