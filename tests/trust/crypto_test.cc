// The cryptography behind the trust room: scrypt against the RFC's vector,
// secretbox sealed and opened, ECDSA P-256 signatures made and checked, and
// the keys that are refused, with openssl as the independent side.
#include "trust/crypto.h"

#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "support/process.h"
#include "trust/keys.h"

namespace vex::trust {
namespace {

using testing::RunProcess;

std::string Hex(std::string_view bytes) { return base::HexEncode(bytes); }

// The DER that `openssl <args>` writes to standard output.
std::string OpensslDer(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = RunProcess(argv);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

TEST(ScryptTest, MatchesTheRfc7914Vector) {
  auto key = Scrypt("password", "NaCl", 1024, 8, 16, 64);
  ASSERT_TRUE(key.ok()) << key.status().message();
  EXPECT_EQ(Hex(key->view()),
            "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b3731622eaf30d92e22a3886ff109279d9830da"
            "c727afb94a83ee6d8360cbdfa2cc0640");
}

TEST(ScryptTest, RefusesParametersOutsideTheBounds) {
  struct Case {
    uint64_t n, r, p;
  };
  for (const Case& c :
       {Case{1000, 8, 1}, Case{1, 8, 1}, Case{uint64_t{1} << 21, 1, 1}, Case{1 << 20, 8, 1},
        Case{1024, 8, 17}, Case{1024, 0, 1}, Case{1024, 8, 0}, Case{1024, uint64_t{1} << 62, 1}}) {
    auto key = Scrypt("pw", "salt", c.n, c.r, c.p, 32);
    ASSERT_FALSE(key.ok()) << c.n << " " << c.r << " " << c.p;
    EXPECT_TRUE(key.status().message().starts_with("unsupported scrypt parameters"))
        << key.status().message();
  }
}

TEST(SecretboxTest, OpensWhatItSealedAndNothingChanged) {
  const std::string key(32, 'k'), nonce(24, 'n');
  auto box = SecretboxSeal(key, nonce, "the private key");
  ASSERT_TRUE(box.ok());
  EXPECT_EQ(box->size(), std::string("the private key").size() + 16);
  auto plain = SecretboxOpen(key, nonce, *box);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->view(), "the private key");

  for (size_t i = 0; i < box->size(); i += 5) {
    std::string bad = *box;
    bad[i] ^= 0x01;
    auto opened = SecretboxOpen(key, nonce, bad);
    ASSERT_FALSE(opened.ok()) << i;
    EXPECT_EQ(opened.status().message(), "message forgery");
  }
  EXPECT_FALSE(SecretboxOpen(std::string(32, 'x'), nonce, *box).ok());
  EXPECT_FALSE(SecretboxOpen(key, std::string(24, 'x'), *box).ok());
  EXPECT_FALSE(SecretboxOpen(key, nonce, box->substr(0, 10)).ok());
  EXPECT_FALSE(SecretboxSeal(key.substr(1), nonce, "x").ok());
}

TEST(SignatureTest, VerifiesItsOwnAndNothingElse) {
  auto key = SigningKey::Generate();
  ASSERT_TRUE(key.ok());
  auto other = SigningKey::Generate();
  ASSERT_TRUE(other.ok());
  auto sig = key->Sign("payload");
  ASSERT_TRUE(sig.ok());
  EXPECT_TRUE(key->Public().Verify("payload", *sig));
  EXPECT_FALSE(key->Public().Verify("payloaD", *sig));
  EXPECT_FALSE(other->Public().Verify("payload", *sig));
  std::string flipped = *sig;
  flipped[flipped.size() - 1] ^= 0x01;
  EXPECT_FALSE(key->Public().Verify("payload", flipped));
  EXPECT_FALSE(key->Public().Verify("payload", ""));
  EXPECT_FALSE(key->Public().Verify("payload", std::string(72, '\x30')));
  // A signature with bytes after its DER is not the signature.
  EXPECT_FALSE(key->Public().Verify("payload", *sig + std::string(1, '\0')));
}

TEST(SignatureTest, OpensslVerifiesOursAndWeVerifyOpenssls) {
  auto dir = base::TempDir::Create("trust-crypto-");
  ASSERT_TRUE(dir.ok());
  const std::string d = dir->path();
  auto key = SigningKey::Generate();
  ASSERT_TRUE(key.ok());
  testing::WriteTestFile(d + "/key.pub", PublicKeyPem(key->Public()));
  testing::WriteTestFile(d + "/payload", "signed bytes\n");
  auto sig = key->Sign("signed bytes\n");
  ASSERT_TRUE(sig.ok());
  testing::WriteTestFile(d + "/sig.der", *sig);
  auto r = RunProcess({"openssl", "dgst", "-sha256", "-verify", d + "/key.pub", "-signature", d + "/sig.der",
                       d + "/payload"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;

  ASSERT_EQ(RunProcess({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-out", d + "/theirs.pem"})
                .exit_code,
            0);
  std::string their_sig = OpensslDer({"dgst", "-sha256", "-sign", d + "/theirs.pem", d + "/payload"});
  auto theirs =
      PublicKey::FromDer(OpensslDer({"pkey", "-in", d + "/theirs.pem", "-pubout", "-outform", "DER"}));
  ASSERT_TRUE(theirs.ok()) << theirs.status().message();
  EXPECT_TRUE(theirs->Verify("signed bytes\n", their_sig));
}

TEST(PublicKeyTest, FingerprintIsTheSha256OfTheDer) {
  auto key = SigningKey::Generate();
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->Public().Fingerprint(), base::Sha256Digest(key->Public().Der()));
  auto again = PublicKey::FromDer(key->Public().Der());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Fingerprint(), key->Public().Fingerprint());
}

TEST(PublicKeyTest, OnlyP256KeysAreTaken) {
  auto dir = base::TempDir::Create("trust-crypto-");
  ASSERT_TRUE(dir.ok());
  const std::string d = dir->path();
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"},
                                             {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"},
                                             {"-algorithm", "ED25519"}}) {
    std::vector<std::string> gen{"openssl", "genpkey"};
    gen.insert(gen.end(), args.begin(), args.end());
    gen.insert(gen.end(), {"-out", d + "/k.pem"});
    ASSERT_EQ(RunProcess(gen).exit_code, 0);
    auto pub = PublicKey::FromDer(OpensslDer({"pkey", "-in", d + "/k.pem", "-pubout", "-outform", "DER"}));
    ASSERT_FALSE(pub.ok()) << args[1];
    EXPECT_EQ(pub.status().message(), "unsupported public key: only ECDSA P-256 keys are supported");
    auto priv = SigningKey::FromDer(OpensslDer({"pkey", "-in", d + "/k.pem", "-outform", "DER"}));
    ASSERT_FALSE(priv.ok()) << args[1];
    EXPECT_EQ(priv.status().message(), "unsupported private key: only ECDSA P-256 keys can sign");
  }
  EXPECT_FALSE(PublicKey::FromDer("").ok());
  EXPECT_FALSE(PublicKey::FromDer("\x30\x03\x02\x01\x01").ok());
  auto key = SigningKey::Generate();
  ASSERT_TRUE(key.ok());
  auto trailing = PublicKey::FromDer(key->Public().Der() + "x");
  ASSERT_FALSE(trailing.ok());
  EXPECT_EQ(trailing.status().message(), "invalid public key: bytes after the key");
}

}  // namespace
}  // namespace vex::trust
