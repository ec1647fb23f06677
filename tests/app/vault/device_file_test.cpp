/*
 * Exercises the sealed per-identity device file: how it is created from an identity seed, read
 * back, refused when damaged and removed. A device file holds a device seed and a certificate that
 * the identity key signed, encrypted under the vault key. The remaining tests cover the pieces
 * that feed it: issuing and parsing certificates, parsing 32-byte hex values and choosing the
 * device label.
 */
#include "app/vault/device_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/vault/audit_log.hpp"
#include "app/vault/identity_store.hpp"
#include "app/vault/vault.hpp"
#include "base/encoding.hpp"
#include "crypto/ed25519.hpp"
#include "mesh/signed_payload.hpp"
#include "temp_data_dir.hpp"

namespace device_file_test {

namespace v = app::vault;
using vault_testing::TempDataDir;

// Verifies the certificate with the key in its own account field, over a payload encoded again
// from its fields. The lengths are checked first because the views below take 32 and 64 bytes from
// raw pointers, and a shorter field would be read past its end.
bool signature_holds(const mesh::DeviceCert& cert) {
  if (cert.account().size() != 32 || cert.sig().size() != 64) return false;
  const auto payload = mesh::encode_devcert_payload(cert);
  return crypto::ed25519_verify(
      crypto::KeyView(reinterpret_cast<const std::uint8_t*>(cert.account().data()), 32), payload,
      crypto::Ed25519SignatureView(reinterpret_cast<const std::uint8_t*>(cert.sig().data()), 64));
}

TEST(DeviceFile, CreatedOnceFromTheIdentitySeedThenReadBack) {
  TempDataDir dir;
  const auto vault_key = crypto::SecretKey::random();
  const auto identity_seed = crypto::SecretKey::random();
  const std::string id = v::identity_id_of(identity_seed);
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));

  // With neither a device file nor an identity seed to sign with, the call succeeds with an empty
  // result, not an error. It leaves an empty devices folder behind.
  EXPECT_FALSE(v::ensure_device_key(dir.path(), vault_key, id, std::nullopt).value().has_value());
  EXPECT_TRUE(std::filesystem::is_empty(dir / "devices"));

  // The id is passed in upper case, yet the file name, the account and the later listing use lower
  // case, so one identity cannot end up with two files.
  auto created = v::ensure_device_key(dir.path(), vault_key, upper, identity_seed).value();
  ASSERT_TRUE(created);
  EXPECT_TRUE(std::filesystem::exists(dir / "devices" / (id + ".dev.enc")));
  EXPECT_EQ(v::read_audit_log(dir.path(), 60).size(), 1u);
  EXPECT_EQ(created->cert.role(), "admin");
  EXPECT_EQ(base::hex_encode(base::as_bytes(created->cert.account())), id);
  EXPECT_EQ(created->cert.device(),
            std::string(reinterpret_cast<const char*>(
                            crypto::Ed25519KeyPair::from_seed(created->seed).public_key().data()),
                        32));
  EXPECT_TRUE(signature_holds(created->cert));

  // The same seed and the same certificate bytes show that the stored file was read and no new
  // device key was issued.
  auto again = v::ensure_device_key(dir.path(), vault_key, id, identity_seed).value();
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::ranges::equal(again->seed.view(), created->seed.view()));
  EXPECT_EQ(again->cert.SerializeAsString(), created->cert.SerializeAsString());
  EXPECT_EQ(v::list_device_file_ids(dir.path()), std::vector<std::string>{id});
  // The device file alone makes an identity present. The identity seed passed in above was used to
  // sign and was not stored.
  EXPECT_TRUE(v::identity_present(dir.path(), upper));
  EXPECT_FALSE(v::has_identity_seed(dir.path(), upper));

  // A file that the key cannot open is an error, unlike the absent file above, which gives an
  // empty result.
  EXPECT_EQ(v::ensure_device_key(dir.path(), crypto::SecretKey::random(), id, std::nullopt).error().message,
            "解密失败（口令错误或数据损坏）");
  v::remove_device_file(dir.path(), upper);
  EXPECT_FALSE(v::identity_present(dir.path(), id));
}

TEST(DeviceFile, DamagedContentIsAnErrorAndStays) {
  TempDataDir dir;
  const auto vault_key = crypto::SecretKey::random();
  const std::string id(64, 'a');
  // A well-formed certificate, so that the case using it can fail only on its seed, which has 63
  // hex digits where 64 are needed.
  const std::string cert =
      v::device_cert_base64(v::issue_device_cert(crypto::SecretKey::random(), {}, "l", false));
  const struct {
    std::string json;
    const char* error;
  } cases[] = {
      {R"({"seed":")" + std::string(64, '1') + R"("})", "设备密钥文件损坏"},
      {R"({"seed":")" + std::string(63, '1') + R"(","cert":")" + cert + R"("})", "设备密钥文件损坏"},
      {R"({"seed":")" + std::string(64, '1') + R"(","cert":"not base64!"})", "设备证书格式错误"},
      {"not json", "设备密钥文件损坏"},
  };
  const auto path = v::device_file_path(dir.path(), id).value();
  for (const auto& c : cases) {
    // Sealed under the right vault key, so decryption succeeds and the error comes from the
    // content.
    const auto sealed = v::vault_seal(vault_key, base::as_bytes(c.json)).value();
    vault_testing::write_file(path, sealed);
    // An identity seed is supplied, which would be enough to create a file if none existed. The
    // damaged one must still be reported and, as the byte comparison below shows, not replaced.
    EXPECT_EQ(v::ensure_device_key(dir.path(), vault_key, id, crypto::SecretKey::random()).error().message,
              c.error)
        << c.json;
    EXPECT_EQ(vault_testing::read_file(path), std::string(sealed.begin(), sealed.end()));
  }
}

TEST(DeviceFile, IssuedCertificatesCarryRoleAndAccount) {
  const auto identity = crypto::SecretKey::random();
  const crypto::PublicKey device{7};
  for (bool admin : {true, false}) {
    const auto cert = v::issue_device_cert(identity, device, "laptop", admin);
    EXPECT_EQ(cert.role(), admin ? "admin" : "member");
    EXPECT_EQ(base::hex_encode(base::as_bytes(cert.account())), v::identity_id_of(identity));
    EXPECT_EQ(cert.label(), "laptop");
    EXPECT_TRUE(signature_holds(cert));
    const auto text = v::device_cert_base64(cert);
    EXPECT_EQ(v::parse_device_cert(" \n" + text + "\t").value().SerializeAsString(),
              cert.SerializeAsString());
  }
  // Text that is not base64 and bytes that do not parse as a certificate give the same message, so
  // a caller cannot tell the two apart.
  EXPECT_EQ(v::parse_device_cert("AAA").error().message, "设备证书格式错误");
  EXPECT_EQ(v::parse_device_cert("/w==").error().message, "设备证书格式错误");  // not a protobuf record
}

TEST(DeviceFile, Hex32Parser) {
  const std::string digits = "00112233445566778899AABBCCDDEEFFffeeddccbbaa99887766554433221100";
  EXPECT_EQ(base::hex_encode(v::parse_hex32(" \n" + digits + "\u3000").value()),
            base::hex_encode(base::hex_decode(digits).value()));
  // Length is judged before digits, and in bytes: the accented letter takes two bytes in UTF-8, so
  // with 62 digits it makes 64 and fails as non-hex. The plus sign is there because number parsers
  // often accept a leading sign.
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {digits.substr(1), "长度应为 64 个十六进制字符"}, {digits + "0", "长度应为 64 个十六进制字符"},
      {"g" + digits.substr(1), "不是十六进制"},         {"+" + digits.substr(1), "不是十六进制"},
      {"\u00e9" + digits.substr(2), "不是十六进制"},
  };
  for (const auto& c : cases) EXPECT_EQ(v::parse_hex32(c.text).error().message, c.error) << c.text;
}

TEST(DeviceFile, LabelFromTheEnvironment) {
  const char* saved_computer = std::getenv("COMPUTERNAME");
  const char* saved_host = std::getenv("HOSTNAME");
  // Copied into strings because the pointers from getenv may no longer hold once the environment
  // is changed below.
  const std::string computer = saved_computer ? saved_computer : "";
  const std::string host = saved_host ? saved_host : "";
  ::unsetenv("COMPUTERNAME");
  ::setenv("HOSTNAME", "box", 1);
  // The order of preference is COMPUTERNAME, then HOSTNAME, then the system's host name, and
  // "linux" if that is empty.
  EXPECT_EQ(v::device_label(), "box");
  ::setenv("COMPUTERNAME", "pc", 1);
  EXPECT_EQ(v::device_label(), "pc");
  ::unsetenv("COMPUTERNAME");
  ::unsetenv("HOSTNAME");
  // Zero-filled and passed with one byte less than its size, so the name stays terminated even
  // when it fills the 255 bytes offered.
  char system_host[256] = {};
  ASSERT_EQ(::gethostname(system_host, sizeof system_host - 1), 0);
  EXPECT_EQ(v::device_label(), system_host[0] != '\0' ? std::string(system_host) : std::string("linux"));
  // The environment belongs to the whole process, so later tests would see these changes. A
  // variable that was unset at the start stays unset.
  if (saved_computer) ::setenv("COMPUTERNAME", computer.c_str(), 1);
  if (saved_host) ::setenv("HOSTNAME", host.c_str(), 1);
}

}  // namespace device_file_test
