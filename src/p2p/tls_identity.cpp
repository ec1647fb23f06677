/*
 * Sets up GnuTLS so that both ends of a QUIC connection identify themselves by a bare Ed25519 key
 * instead of a certificate. The key pair is loaded once into credentials, which each new session
 * then refers to. After the peer has presented its key, peer_public_key reads it back as a node
 * id, and negotiated_alpn tells which protocol was agreed. GnuTLS objects are plain handles here,
 * so each failure path frees what it still owns.
 */
#include "p2p/internal/tls_identity.hpp"

#include <gnutls/abstract.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

namespace p2p::internal {

namespace tls_identity_detail {

// TLS 1.3 only, raw public keys only in both directions; no middlebox compatibility
// mode, which QUIC forbids.
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CTYPE-ALL:+CTYPE-SRV-RAWPK:+CTYPE-CLI-RAWPK";

base::Error tls_failure(const char* step) { return base::Error(std::string("TLS set-up failed: ") + step); }

// Memory GnuTLS hands out goes back through the function its variable `gnutls_free` holds. The
// library is bound on first use (cmake/lazy_link.cmake), which reaches functions only, so the
// variable is read from the loaded library (memory from it means it is loaded).
void release(void* data) {
  // Looked up once, on the first call. dlsym gives the address of the variable, hence the extra
  // dereference; std::free stands in when the symbol is not found or holds null.
  static const gnutls_free_function release_function = [] {
    auto* variable = static_cast<gnutls_free_function*>(dlsym(RTLD_DEFAULT, "gnutls_free"));
    return variable != nullptr && *variable != nullptr ? *variable : &std::free;
  }();
  release_function(data);
}

}  // namespace tls_identity_detail

base::Result<std::shared_ptr<TlsIdentity>> TlsIdentity::create(const crypto::Ed25519KeyPair& key) {
  using tls_identity_detail::tls_failure;
  // Owned from the start, so the destructor frees the credentials on each early return below.
  std::shared_ptr<TlsIdentity> out(new TlsIdentity());
  if (gnutls_certificate_allocate_credentials(&out->credentials_) != 0)
    return base::fail(tls_failure("credentials"));

  gnutls_privkey_t priv = nullptr;
  gnutls_pubkey_t pub = nullptr;
  if (gnutls_privkey_init(&priv) != 0) return base::fail(tls_failure("key"));
  const auto seed = key.seed().view();
  // An Ed25519 key is its 32-byte public key (x) and its seed (k); there is no y, so null is
  // passed for it. The datum type has no const form, hence the casts.
  gnutls_datum_t x{const_cast<unsigned char*>(key.public_key().data()), 32};
  gnutls_datum_t k{const_cast<unsigned char*>(seed.data()), 32};
  // The public key handle is initialised only if the import worked, so on either failure only the
  // private key is left to free.
  if (gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k) != 0 ||
      gnutls_pubkey_init(&pub) != 0) {
    gnutls_privkey_deinit(priv);
    return base::fail(tls_failure("key import"));
  }
  if (gnutls_pubkey_import_privkey(pub, priv, 0, 0) != 0) {
    gnutls_pubkey_deinit(pub);
    gnutls_privkey_deinit(priv);
    return base::fail(tls_failure("public key"));
  }
  gnutls_pcert_st pcert;
  // The pcert takes the public key over.
  if (gnutls_pcert_import_rawpk(&pcert, pub, 0) != 0) {
    // The import failed, so the public key was not taken over and is still freed here.
    gnutls_pubkey_deinit(pub);
    gnutls_privkey_deinit(priv);
    return base::fail(tls_failure("raw public key"));
  }
  // The credentials take both the pcert contents and the private key over.
  if (gnutls_certificate_set_key(out->credentials_, nullptr, 0, &pcert, 1, priv) != 0) {
    gnutls_pcert_deinit(&pcert);
    gnutls_privkey_deinit(priv);
    return base::fail(tls_failure("key set"));
  }
  return out;
}

TlsIdentity::~TlsIdentity() {
  if (credentials_) gnutls_certificate_free_credentials(credentials_);
}

// The caller owns the returned session and ends it with gnutls_deinit. GnuTLS keeps a pointer to
// the credentials, not a copy, so this identity must outlive its sessions.
base::Result<gnutls_session_t> TlsIdentity::new_session(bool server, const std::vector<std::string>& alpns,
                                                        ngtcp2_crypto_conn_ref* ref,
                                                        gnutls_certificate_verify_function* verify) const {
  using tls_identity_detail::tls_failure;
  gnutls_session_t s = nullptr;
  // Raw keys are negotiated only with GNUTLS_ENABLE_RAWPK. QUIC does not use the EndOfEarlyData
  // message, so it is switched off, and the server sends no session ticket by itself.
  const unsigned flags = (server ? GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET : GNUTLS_CLIENT) |
                         GNUTLS_ENABLE_RAWPK | GNUTLS_NO_END_OF_EARLY_DATA;
  if (gnutls_init(&s, flags) != 0) return base::fail(tls_failure("session"));
  const int configured = server ? ngtcp2_crypto_gnutls_configure_server_session(s)
                                : ngtcp2_crypto_gnutls_configure_client_session(s);
  std::vector<gnutls_datum_t> protos;
  for (const auto& a : alpns) {
    protos.push_back(
        {reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), static_cast<unsigned>(a.size())});
  }
  // With ALPN mandatory, a handshake without a common protocol fails instead of going on without
  // one.
  if (configured != 0 || gnutls_priority_set_direct(s, tls_identity_detail::kPriority, nullptr) != 0 ||
      gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, credentials_) != 0 ||
      gnutls_alpn_set_protocols(s, protos.data(), static_cast<unsigned>(protos.size()),
                                GNUTLS_ALPN_MANDATORY) != 0) {
    gnutls_deinit(s);
    return base::fail(tls_failure("session options"));
  }
  // A TLS server does not ask for the client's key by default; this makes the client present one
  // or the handshake fail.
  if (server) gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
  gnutls_session_set_verify_function(s, verify);
  // The ngtcp2 crypto helpers find their connection through this pointer, so `ref` must stay valid
  // as long as the session is in use.
  gnutls_session_set_ptr(s, ref);
  return s;
}

// Gives nothing unless the peer presented a raw Ed25519 key; any other certificate type, curve or
// key size is refused. The peer list belongs to the session and is not freed here.
std::optional<NodeId> peer_public_key(gnutls_session_t session) {
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) return std::nullopt;
  unsigned count = 0;
  const gnutls_datum_t* peers = gnutls_certificate_get_peers(session, &count);
  if (peers == nullptr || count == 0) return std::nullopt;
  gnutls_pubkey_t pub = nullptr;
  if (gnutls_pubkey_init(&pub) != 0) return std::nullopt;
  std::optional<NodeId> out;
  gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
  gnutls_datum_t x{nullptr, 0};
  if (gnutls_pubkey_import(pub, &peers[0], GNUTLS_X509_FMT_DER) == 0 &&
      gnutls_pubkey_export_ecc_raw2(pub, &curve, &x, nullptr, GNUTLS_EXPORT_FLAG_NO_LZ) == 0) {
    // The size is checked before the copy because a NodeId holds exactly kNodeIdSize bytes.
    if (curve == GNUTLS_ECC_CURVE_ED25519 && x.size == kNodeIdSize) {
      out.emplace();
      std::memcpy(out->data(), x.data, kNodeIdSize);
    }
    // The export allocated x, so it is released whether or not the curve matched.
    tls_identity_detail::release(x.data);
  }
  gnutls_pubkey_deinit(pub);
  return out;
}

// Empty when no protocol has been negotiated; otherwise a copy that does not depend on the
// session.
std::string negotiated_alpn(gnutls_session_t session) {
  gnutls_datum_t proto{nullptr, 0};
  if (gnutls_alpn_get_selected_protocol(session, &proto) != 0) return {};
  return std::string(reinterpret_cast<const char*>(proto.data), proto.size);
}

// Words the alerts that key and protocol negotiation can raise and keeps the number in each text;
// others show the number alone, so 80 gives "TLS alert 80".
std::string tls_alert_text(std::uint8_t alert) {
  switch (alert) {
    case 40:
      return "handshake failure (TLS alert 40)";
    case 42:
    case 43:
    case 46:
      return "the presented key was refused (TLS alert " + std::to_string(alert) + ")";
    case 116:
      return "no key was presented (TLS alert 116)";
    case 120:
      return "no common application protocol (TLS alert 120)";
    default:
      return "TLS alert " + std::to_string(alert);
  }
}

}  // namespace p2p::internal
