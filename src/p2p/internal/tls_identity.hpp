// The endpoint's TLS 1.3 identity: its Ed25519 key presented as a raw public key
// (RFC 7250), and the sessions made with it for QUIC. Private to the p2p library.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "crypto/ed25519.hpp"
#include "p2p/node_id.hpp"

namespace p2p::internal {

class TlsIdentity {
 public:
  static base::Result<std::shared_ptr<TlsIdentity>> create(const crypto::Ed25519KeyPair& key);
  ~TlsIdentity();
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;

  // A session configured for QUIC: both sides present their raw public key, the server
  // requires the client's, `verify` checks the peer's key inside the handshake, and
  // only the protocols in `alpns` are negotiated. `ref` must outlive the session.
  base::Result<gnutls_session_t> new_session(bool server, const std::vector<std::string>& alpns,
                                             ngtcp2_crypto_conn_ref* ref,
                                             gnutls_certificate_verify_function* verify) const;

 private:
  TlsIdentity() = default;
  gnutls_certificate_credentials_t credentials_ = nullptr;
};

// The Ed25519 key that the peer presented as its raw public key, if it presented one.
std::optional<NodeId> peer_public_key(gnutls_session_t session);

// The protocol the handshake settled on; empty when none.
std::string negotiated_alpn(gnutls_session_t session);

// A text for a TLS alert, without the words of other layers' failures.
std::string tls_alert_text(std::uint8_t alert);

}  // namespace p2p::internal
