// Truncated, mutated and oversized inputs of every format are refused without a crash (this suite
// runs under AddressSanitizer and UndefinedBehaviorSanitizer in the sanitizer build). Mutations are
// deterministic: every truncation, length fields forced to 0, 2^31-1 and 2^32-1, and seeded byte
// flips.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <functional>
#include <random>

#include "core/keys/key_text.h"
#include "core/keys/key_utils.h"
#include "core/keys/ssh_certificate.h"
#include "libssh2_ext/keygen/libssh2_keygen.h"
#include "tests/unit/keys/key_tools.h"

namespace {

using Blob = std::string;

std::string Base64(const Blob& bytes, std::size_t width) {
  std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  encoded.resize(static_cast<std::size_t>(EVP_EncodeBlock(
      reinterpret_cast<unsigned char*>(encoded.data()),
      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()))));
  if (width == 0) {
    return encoded;
  }
  std::string wrapped;
  for (std::size_t i = 0; i < encoded.size(); i += width) {
    wrapped += encoded.substr(i, width) + "\n";
  }
  return wrapped;
}

Blob Unbase64(const std::string& text) {
  std::string clean;
  for (char c : text) {
    if (c != '\n' && c != '\r') {
      clean += c;
    }
  }
  Blob bytes(clean.size() / 4 * 3 + 3, '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                     reinterpret_cast<const unsigned char*>(clean.data()),
                                     static_cast<int>(clean.size()));
  std::size_t padding = 0;
  while (padding < clean.size() && clean[clean.size() - 1 - padding] == '=') {
    ++padding;
  }
  bytes.resize(static_cast<std::size_t>(length) - padding);
  return bytes;
}

// Calls visit with every mutation of the blob: truncations, forced length fields, seeded flips.
void ForEachMutation(const Blob& blob, std::size_t flips, std::size_t stride,
                     const std::function<void(const Blob&)>& visit) {
  for (std::size_t size = 0; size < blob.size(); size += stride) {
    visit(blob.substr(0, size));
  }
  for (std::size_t at = 0; at + 4 <= blob.size(); at += stride) {
    for (uint32_t value : {0u, 0x7fffffffu, 0xffffffffu}) {
      Blob mutated = blob;
      for (int i = 0; i < 4; ++i) {
        mutated[at + i] = static_cast<char>(value >> (24 - 8 * i));
      }
      visit(mutated);
    }
  }
  std::mt19937 random(1234);
  for (std::size_t i = 0; i < flips && !blob.empty(); ++i) {
    Blob mutated = blob;
    mutated[random() % mutated.size()] ^= static_cast<char>(1u << (random() % 8));
    if (random() % 4 == 0) {
      mutated[random() % mutated.size()] = static_cast<char>(random());
    }
    visit(mutated);
  }
}

void ReadPrivateKey(const std::string& text) {
  LIBSSH2_KEYGEN_CTX* ctx = nullptr;
  libssh2_keygen_private_key_encrypted(text.data(), text.size());
  if (libssh2_keygen_new_ctx_from_private_key(&ctx, text.data(), text.size(), "secret") == 0) {
    char* out = nullptr;
    std::size_t length = 0;
    if (libssh2_keygen_public_key_with_comment(ctx, &out, &length, nullptr, 0) == 0) {
      std::free(out);
    }
  }
  libssh2_keygen_free_ctx(&ctx);
  ValidatePrivateKeyFormat(text);
}

// A PEM-armoured key whose body is mutated and armoured again, so that mutations reach the parsers
// behind the base64 layer.
void MutateArmouredKey(const std::string& text, std::size_t flips, std::size_t stride) {
  const std::vector<std::string> lines = Lines(text);
  std::string header;
  std::string body;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    if (lines[i].find(':') != std::string::npos || (lines[i].empty() && !header.empty())) {
      header += lines[i] + "\n";
    } else {
      body += lines[i];
    }
  }
  ForEachMutation(Unbase64(body), flips, stride, [&](const Blob& mutated) {
    ReadPrivateKey(lines.front() + "\n" + header + Base64(mutated, 64) + lines.back() + "\n");
  });
}

class RobustnessTest : public testing::Test {
 protected:
  std::string Make(const std::string& command, const std::string& file) {
    EXPECT_EQ(RunCommand(command).status, 0) << command;
    return dir_.Read(file);
  }
  std::string Path(const std::string& name) { return Quote(dir_.Path(name)); }

  ScratchDir dir_;
};

TEST_F(RobustnessTest, MutatedPrivateKeysAreRefused) {
  MutateArmouredKey(Make("ssh-keygen -q -t rsa -b 1024 -N '' -f " + Path("rsa"), "rsa"), 400, 1);
  MutateArmouredKey(Make("ssh-keygen -q -t ecdsa -b 521 -N '' -f " + Path("ec"), "ec"), 400, 1);
  MutateArmouredKey(Make("ssh-keygen -q -t dsa -N '' -f " + Path("dsa"), "dsa"), 400, 1);
  // Encrypted: each surviving mutation costs one bcrypt round, so fewer of them.
  MutateArmouredKey(
      Make("ssh-keygen -q -t ed25519 -a 1 -N secret -Z chacha20-poly1305@openssh.com -f " +
               Path("ed"),
           "ed"),
      100, 3);
  MutateArmouredKey(
      Make("ssh-keygen -q -t ed25519 -a 1 -N secret -Z aes256-gcm@openssh.com -f " + Path("gcm"),
           "gcm"),
      100, 3);
  MutateArmouredKey(Make("ssh-keygen -q -t rsa -b 1024 -m PEM -N '' -f " + Path("pem"), "pem"), 400,
                    1);
  MutateArmouredKey(Make("ssh-keygen -q -t ecdsa -m PEM -N secret -f " + Path("pemenc"), "pemenc"),
                    200, 1);
  MutateArmouredKey(Make("ssh-keygen -q -t dsa -m PKCS8 -N '' -f " + Path("p8"), "p8"), 400, 1);
  MutateArmouredKey(Make("ssh-keygen -q -t ecdsa -m PKCS8 -N secret -f " + Path("p8enc"), "p8enc"),
                    200, 2);
}

TEST_F(RobustnessTest, MutatedPuttyKeysAreRefused) {
  const std::string password = dir_.Write("password", "secret");
  const std::string empty = dir_.Write("empty", "");
  for (const std::string& options :
       {"-t rsa -b 1024 --ppk-param version=2 --new-passphrase " + Quote(empty),
        "-t ecdsa -b 384 --ppk-param version=2 --new-passphrase " + Quote(password),
        "-t ed25519 --ppk-param version=3,memory=64,passes=1 --new-passphrase " + Quote(password),
        "-t dsa -b 1024 --ppk-param version=3 --new-passphrase " + Quote(empty)}) {
    const std::string ppk = Make("puttygen -q " + options + " -o " + Path("key.ppk"), "key.ppk");
    ForEachMutation(ppk, 500, 1, [](const Blob& mutated) {
      LIBSSH2_KEYGEN_CTX* ctx = nullptr;
      libssh2_keygen_new_ctx_from_ppk(&ctx, mutated.data(), mutated.size(), "secret");
      libssh2_keygen_free_ctx(&ctx);
      IsPrivateKeyEncrypted(mutated);
    });
  }
}

TEST_F(RobustnessTest, MutatedCertificatesAndPublicKeysAreRefused) {
  Make("ssh-keygen -q -t ed25519 -N '' -f " + Path("ca") + " && ssh-keygen -q -t ecdsa -N '' -f " +
           Path("user") + " && ssh-keygen -q -s " + Path("ca") +
           " -I id -n a,b -O force-command=x " + Path("user.pub"),
       "user-cert.pub");
  const std::string private_key = dir_.Read("user");
  const std::vector<std::string> words = Words(dir_.Read("user-cert.pub"));
  ForEachMutation(Unbase64(words.at(1)), 500, 1, [&](const Blob& mutated) {
    const std::string line = words.at(0) + " " + Base64(mutated, 0);
    SshCertificate cert;
    if (cert.Load(line, private_key)) {
      cert.GetPrincipals();
      cert.GetCriticalOptions();
      cert.GetExtensions();
    }
    GetKeyFingerprint(line);
    GetKeyBlobFingerprint(mutated);
    char* text = nullptr;
    std::size_t length = 0;
    if (libssh2_keygen_get_public_key_from_blob(
            reinterpret_cast<const unsigned char*>(mutated.data()), mutated.size(), &text,
            &length) == 0) {
      std::free(text);
    }
  });
}

TEST_F(RobustnessTest, OversizedInputsAreRefused) {
  const std::string huge(2 << 20, 'A');
  ReadPrivateKey("-----BEGIN OPENSSH PRIVATE KEY-----\n" + huge +
                 "\n-----END OPENSSH PRIVATE KEY-----\n");
  ReadPrivateKey("-----BEGIN RSA PRIVATE KEY-----\n" + std::string(600 << 10, 'A') +
                 "\n-----END RSA PRIVATE KEY-----\n");
  EXPECT_FALSE(IsCertificate("ssh-rsa-cert-v01@openssh.com " + huge));
  EXPECT_EQ(GetKeyFingerprint("ssh-rsa " + huge), "");
  EXPECT_TRUE(
      GenerateSshKeyFromPuttyKey("PuTTY-User-Key-File-3: ssh-rsa\nEncryption: none\nComment: x\n"
                                 "Public-Lines: 4294967295\nAAAA\n",
                                 "", false)
          .private_key.empty());
  EXPECT_FALSE(ValidatePublicKeyFormat(huge));
}

}  // namespace
