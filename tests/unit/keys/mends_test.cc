// Faults mended in the key layer: costs chosen by an input are capped and fail at once, a missing
// passphrase is a failure rather than a question, an error is never read as "encrypted", contexts
// are null after a failed load, and text made from an untrusted host key blob stays one line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "core/keys/key_utils.h"
#include "libssh2_ext/keygen/libssh2_keygen.h"
#include "tests/unit/keys/key_tools.h"

namespace {

std::string ReplaceLine(std::string text, const std::string& prefix, const std::string& line) {
  const std::size_t start = text.find(prefix);
  text.replace(start, text.find('\n', start) - start, line);
  return text;
}

int ReadWith(const std::string& key, const char* passphrase) {
  LIBSSH2_KEYGEN_CTX* ctx = nullptr;
  const int rc = libssh2_keygen_new_ctx_from_private_key(&ctx, key.data(), key.size(), passphrase);
  libssh2_keygen_free_ctx(&ctx);
  return rc;
}

TEST(CostCapTest, GenerationRefusesAbsurdSizesAndRounds) {
  KeyGenOptions options;
  options.type = KeyType::kEd25519;
  options.encoding = KeyCipher::kAes256;
  options.password = "secret";
  options.rounds =
      std::numeric_limits<uint64_t>::max();  // "rounds: -1" from script, widened with sign
  EXPECT_TRUE(GenerateSshKey(options).private_key.empty());
  options.rounds = LIBSSH2_KEYGEN_MAX_KDF_ROUNDS + 1;
  EXPECT_TRUE(GenerateSshKey(options).private_key.empty());

  options = KeyGenOptions();
  options.type = KeyType::kRsa;
  for (int32_t bits : {1 << 20, 16384, -2048, 512}) {
    options.bits = bits;
    EXPECT_TRUE(GenerateSshKey(options).private_key.empty()) << bits;
  }
  options.type = KeyType::kDsa;
  options.bits = 2048;  // no SSH peer accepts a DSA key other than 1024/160
  EXPECT_TRUE(GenerateSshKey(options).private_key.empty());
  options.type = KeyType::kEcdsa;
  options.curve = "secp256k1";
  EXPECT_TRUE(GenerateSshKey(options).private_key.empty());
}

TEST(CostCapTest, KeyFilesThatAskForAbsurdCostsFailAtOnce) {
  ScratchDir dir;
  const std::string password_file = dir.Write("password", "secret");
  ASSERT_EQ(
      RunCommand("puttygen -q -t ed25519 --new-passphrase " + Quote(password_file) + " -o " +
                 Quote(dir.Path("key.ppk")) + " && ssh-keygen -q -t ed25519 -a 2 -N secret -f " +
                 Quote(dir.Path("openssh")))
          .status,
      0);
  const std::string ppk = dir.Read("key.ppk");
  LIBSSH2_KEYGEN_CTX* ctx = nullptr;
  for (const char* line : {"Argon2-Memory: 4294967295", "Argon2-Memory: 262145",
                           "Argon2-Passes: 4294967295", "Argon2-Parallelism: 65535"}) {
    const std::string field(line, std::string(line).find(':'));
    const std::string costly = ReplaceLine(ppk, field + ":", line);
    EXPECT_EQ(libssh2_keygen_new_ctx_from_ppk(&ctx, costly.data(), costly.size(), "secret"),
              LIBSSH2_ERROR_INVAL)
        << line;
    EXPECT_EQ(ctx, nullptr);
  }

  // The bcrypt rounds of an OpenSSH key sit in the KDF options right after the 16-byte salt.
  const CommandResult costly = RunCommand(
      "python3 -c \"import base64,sys; t=open(sys.argv[1]).read().splitlines(); "
      "b=bytearray(base64.b64decode("
      "''.join(t[1:-1]))); i=b.find(bytes([0,0,0,16]),15)+20; b[i:i+4]=bytes([255,255,255,255]); "
      "print(t[0]); print(base64.b64encode(bytes(b)).decode()); print(t[-1])\" " +
      Quote(dir.Path("openssh")));
  ASSERT_EQ(costly.status, 0);
  EXPECT_EQ(ReadWith(costly.output, "secret"), LIBSSH2_ERROR_INVAL);

  // PKCS#8 with one PBKDF2 iteration more than the cap.
  ASSERT_EQ(RunCommand(
                "openssl genpkey -algorithm ed25519 | openssl pkcs8 -topk8 -v2 aes-128-cbc -iter " +
                std::to_string(LIBSSH2_KEYGEN_MAX_PBKDF2_ITERATIONS + 1) +
                " -passout pass:secret -out " + Quote(dir.Path("pkcs8")))
                .status,
            0);
  EXPECT_EQ(ReadWith(dir.Read("pkcs8"), "secret"), LIBSSH2_ERROR_INVAL);
}

// Every encrypted format fails without a passphrase instead of asking on the terminal (OpenSSL's
// PEM readers would), and the check of encryption reads an error as "not encrypted".
TEST(PassphraseTest, MissingPassphraseFailsAndErrorsAreNotEncryption) {
  ScratchDir dir;
  ASSERT_EQ(
      RunCommand("ssh-keygen -q -t rsa -b 2048 -m PEM -N secret -f " + Quote(dir.Path("pem")) +
                 " && ssh-keygen -q -t ecdsa -m PKCS8 -N secret -f " + Quote(dir.Path("pkcs8")) +
                 " && ssh-keygen -q -t ed25519 -a 2 -N secret -f " + Quote(dir.Path("openssh")))
          .status,
      0);
  for (const char* name : {"pem", "pkcs8", "openssh"}) {
    const std::string key = dir.Read(name);
    EXPECT_EQ(ReadWith(key, nullptr), LIBSSH2_ERROR_KEYFILE_AUTH_FAILED) << name;
    EXPECT_EQ(ReadWith(key, ""), LIBSSH2_ERROR_KEYFILE_AUTH_FAILED) << name;
    EXPECT_EQ(ReadWith(key, "wrong"), LIBSSH2_ERROR_KEYFILE_AUTH_FAILED) << name;
    EXPECT_EQ(ReadWith(key, "secret"), 0) << name;
    EXPECT_TRUE(IsPrivateKeyEncrypted(key)) << name;
  }
  EXPECT_FALSE(IsPrivateKeyEncrypted("garbage"));
  EXPECT_FALSE(IsPrivateKeyEncrypted(""));
  EXPECT_FALSE(IsPrivateKeyEncrypted(
      "-----BEGIN OPENSSH PRIVATE KEY-----\n!!\n-----END OPENSSH PRIVATE KEY-----"));
  EXPECT_LT(libssh2_keygen_private_key_encrypted(nullptr, 0), 0);
}

TEST(ContextTest, FailedLoadsLeaveNullContexts) {
  // A caller's stale pointer must not survive a failed call.
  int sentinel = 0;
  auto* stale = reinterpret_cast<LIBSSH2_KEYGEN_CTX*>(&sentinel);
  LIBSSH2_KEYGEN_CTX* ctx = stale;
  EXPECT_NE(libssh2_keygen_new_ctx_from_private_key(&ctx, "junk", 4, nullptr), 0);
  EXPECT_EQ(ctx, nullptr);
  ctx = stale;
  EXPECT_NE(libssh2_keygen_new_ctx_from_ppk(&ctx, "junk", 4, ""), 0);
  EXPECT_EQ(ctx, nullptr);
  ctx = stale;
  EXPECT_NE(libssh2_keygen_generate_new_rsa_key(&ctx, 100), 0);
  EXPECT_EQ(ctx, nullptr);
  EXPECT_EQ(libssh2_keygen_get_key_type(nullptr), LIBSSH2_ERROR_INVAL);
  libssh2_keygen_free_ctx(nullptr);
}

TEST(HostKeyBlobTest, PublicKeyTextAndHashOfBlob) {
  ScratchDir dir;
  ASSERT_EQ(RunCommand("ssh-keygen -q -t ecdsa -N '' -f " + Quote(dir.Path("host"))).status, 0);
  const std::string line = KeyAndType(dir.Read("host.pub"));
  const CommandResult decoded = RunCommand("echo " + Words(line).at(1) + " | base64 -d");
  const auto* blob = reinterpret_cast<const unsigned char*>(decoded.output.data());
  char* text = nullptr;
  std::size_t length = 0;
  ASSERT_EQ(libssh2_keygen_get_public_key_from_blob(blob, decoded.output.size(), &text, &length),
            0);
  EXPECT_EQ(std::string(text, length), line);
  std::free(text);
  EXPECT_EQ(GetKeyBlobFingerprint(decoded.output), SshKeygenMd5Fingerprint(dir.Path("host.pub")));
  EXPECT_EQ(GetKeyBlobFingerprint(decoded.output), GetKeyFingerprint(line));

  // A server chooses its blob: a type name that would break the known-hosts line is refused.
  for (const std::string& type :
       {std::string("ssh-rsa\nevil"), std::string("a b"), std::string(), std::string(100, 'x')}) {
    std::string forged(4, '\0');
    forged[3] = static_cast<char>(type.size());
    forged += type + "data";
    EXPECT_EQ(
        libssh2_keygen_get_public_key_from_blob(
            reinterpret_cast<const unsigned char*>(forged.data()), forged.size(), &text, &length),
        LIBSSH2_ERROR_PROTO);
  }
  EXPECT_EQ(GetKeyBlobFingerprint(""), "");
  EXPECT_EQ(GetKeyFingerprint("ssh-rsa AAAAC3NzaC1lZDI1NTE5"), "");  // blob names another type
}

}  // namespace
