// Recognition of key texts from the text alone: PuTTY keys, PEM boundary lines, public-key lines.
#include <gtest/gtest.h>

#include "core/keys/key_text.h"
#include "core/keys/key_types.h"

namespace {

const char kRsaBegin[] = "-----BEGIN RSA PRIVATE KEY-----";
const char kRsaEnd[] = "-----END RSA PRIVATE KEY-----";

std::string RsaText(const std::string& end = kRsaEnd) {
  return std::string(kRsaBegin) + "\nMIIBOgIBAAJBAK\nAbCdEf==\n" + end + "\n";
}

TEST(KeyTypeNamesTest, LooksUpExactNamesOnly) {
  EXPECT_EQ(PublicKeyTypeFromName("ssh-ed25519"), KeyType::kEd25519);
  EXPECT_EQ(PublicKeyTypeFromName("ecdsa-sha2-nistp521"), KeyType::kEcdsa);
  EXPECT_EQ(PublicKeyTypeFromName("ssh-dss"), KeyType::kDsa);
  EXPECT_EQ(PublicKeyTypeFromName("ecdsa-sha2-nistp384-cert-v01@openssh.com"),
            KeyType::kCertificate);
  EXPECT_EQ(PublicKeyTypeFromName("SSH-RSA"), KeyType::kUnknown);
  EXPECT_EQ(PublicKeyTypeFromName("ssh-rsa "), KeyType::kUnknown);
  EXPECT_EQ(PublicKeyTypeFromName(""), KeyType::kUnknown);
  EXPECT_EQ(PrivateKeyTypeFromPemName("OPENSSH"), 4);
  EXPECT_EQ(PrivateKeyTypeFromPemName("ENCRYPTED"), 0);
  const std::size_t lengths[] = {28, 28, 32, 40, 40, 40};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(kKeyTypeNames[6 + i].name.size(), lengths[i]);
  }
}

TEST(PuttyKeyTextTest, RecognisesPrefixAndEncryption) {
  EXPECT_TRUE(IsPuttyKey("PuTTY-User-Key-File-3: ssh-ed25519\n"));
  EXPECT_TRUE(IsPuttyKey("PUTTY-USER-KEY-FILE"));
  EXPECT_FALSE(IsPuttyKey("putty-user-key-fil"));
  EXPECT_FALSE(IsPuttyKey(
      "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"));
  EXPECT_FALSE(IsPuttyKeyEncrypted("PuTTY-User-Key-File-3: ssh-rsa\nEncryption: none\n"));
  EXPECT_TRUE(IsPuttyKeyEncrypted("PuTTY-User-Key-File-3: ssh-rsa\nEncryption: aes256-cbc\n"));
  EXPECT_TRUE(IsPuttyKeyEncrypted("PuTTY-User-Key-File-3: ssh-rsa\nencryption: none\n"));
  EXPECT_TRUE(IsPuttyKeyEncrypted("short"));
}

TEST(PrivateKeyFormatTest, MatchesBoundaryLinesOfOneLabel) {
  EXPECT_TRUE(ValidatePrivateKeyFormat(RsaText()));
  EXPECT_FALSE(ValidatePrivateKeyFormat(RsaText("-----END DSA PRIVATE KEY-----")));
  EXPECT_TRUE(ValidatePrivateKeyFormat(RsaText(kRsaBegin)));  // either word closes
  EXPECT_TRUE(ValidatePrivateKeyFormat(std::string(kRsaBegin) + "\n" + kRsaBegin + "\n"));
  EXPECT_TRUE(ValidatePrivateKeyFormat(
      "-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbg==\n-----END OPENSSH PRIVATE KEY-----"));
  EXPECT_TRUE(
      ValidatePrivateKeyFormat("-----BEGIN   RSA  PRIVATE KEY-----\n" + std::string(kRsaEnd)));
  EXPECT_TRUE(ValidatePrivateKeyFormat("PuTTY-User-Key-File-2: anything"));
}

TEST(PrivateKeyFormatTest, RefusesWhatTheRulesRefuse) {
  std::string crlf = RsaText();
  for (std::size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) {
    crlf.insert(at, "\r");
  }
  EXPECT_FALSE(ValidatePrivateKeyFormat(crlf));
  EXPECT_FALSE(ValidatePrivateKeyFormat("\n" + RsaText()));
  EXPECT_FALSE(ValidatePrivateKeyFormat(" " + RsaText()));
  EXPECT_FALSE(
      ValidatePrivateKeyFormat("-----BEGIN PRIVATE KEY-----\nAA==\n-----END PRIVATE KEY-----\n"));
  EXPECT_FALSE(
      ValidatePrivateKeyFormat("-----BEGIN EC2 PRIVATE KEY-----\n-----END EC2 PRIVATE KEY-----\n"));
  EXPECT_FALSE(ValidatePrivateKeyFormat(kRsaBegin));
  EXPECT_FALSE(ValidatePrivateKeyFormat(""));
}

TEST(PublicKeyFormatTest, NeedsKnownTypeAndData) {
  EXPECT_TRUE(ValidatePublicKeyFormat("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5 comment"));
  EXPECT_TRUE(ValidatePublicKeyFormat("  ssh-rsa x"));
  EXPECT_TRUE(ValidatePublicKeyFormat("ssh-ed25519-cert-v01@openssh.com AAAA"));
  EXPECT_FALSE(ValidatePublicKeyFormat("ssh-ed25519"));
  EXPECT_FALSE(ValidatePublicKeyFormat("SSH-ED25519 AAAA"));
  EXPECT_FALSE(ValidatePublicKeyFormat("ssh-ed448 AAAA"));
  EXPECT_FALSE(
      IsCertificate("ssh-ed25519-cert-v01@openssh.com AAAA"));  // the blob is not a certificate
  EXPECT_FALSE(IsCertificate(""));
}

}  // namespace
