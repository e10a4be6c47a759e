// Key files: every private key form signing accepts (made by openssl, by
// this tool, and by an independent Python writer of the other tool's
// encrypted form), the password asked for only when needed, the refusals,
// and the key pair that key generation writes.
#include "trust/keys.h"

#include <sys/stat.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "support/process.h"

namespace vex::trust {
namespace {

using testing::ProcessResult;
using testing::RunProcess;
using testing::SourceDir;
using testing::WriteTestFile;

class KeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Create("trust-keys-");
    ASSERT_TRUE(dir.ok());
    dir_.emplace(std::move(*dir));
  }
  std::string Path(const std::string& name) const { return dir_->path() + "/" + name; }

  // Runs a command and expects it to succeed.
  void Run(const std::vector<std::string>& argv, const testing::ProcessOptions& o = {}) {
    ProcessResult r = RunProcess(argv, o);
    ASSERT_EQ(r.exit_code, 0) << argv[0] << " " << argv[1] << ": " << r.err;
  }
  void Genpkey(const std::string& out) {
    Run({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", out});
  }
  // The independent writer of the encrypted form.
  void PythonEncrypt(const std::string& in, const std::string& out, const std::string& label, int n,
                     const std::string& password) {
    testing::ProcessOptions o;
    o.env["TEST_KEY_PASSWORD"] = password;
    Run({"/usr/bin/python3", SourceDir() + "/tests/signing/cosign_tools.py", "encrypt-key", in, out, label,
         std::to_string(n), "8", "1"},
        o);
  }
  std::string OpensslPublic(const std::string& key) {
    ProcessResult r = RunProcess({"openssl", "pkey", "-in", key, "-pubout"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }
  std::string Read(const std::string& path) {
    auto text = base::ReadFile(path);
    EXPECT_TRUE(text.ok()) << path;
    return text.ok() ? *text : "";
  }

  std::optional<base::TempDir> dir_;
};

// A password source that counts how often it is asked.
PasswordSource Counting(std::string password, int* asked) {
  return [password, asked]() -> base::Result<std::string> {
    ++*asked;
    return password;
  };
}

TEST_F(KeyFileTest, ReadsEveryFormAndSignsWithTheSameKey) {
  Genpkey(Path("pkcs8.pem"));
  Run({"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", Path("sec1.pem")});
  Genpkey(Path("plain.pem"));
  PythonEncrypt(Path("plain.pem"), Path("sigstore.key"), "ENCRYPTED SIGSTORE PRIVATE KEY", 32768, "pw-1");
  PythonEncrypt(Path("plain.pem"), Path("cosign.key"), "ENCRYPTED COSIGN PRIVATE KEY", 16384, "pw-1");
  struct Case {
    std::string file;
    std::string public_of;  // the unencrypted key whose public half it must have
    int asked;              // times the password is asked for
  };
  for (const Case& c : std::vector<Case>{{"pkcs8.pem", "pkcs8.pem", 0},
                                         {"sec1.pem", "sec1.pem", 0},
                                         {"sigstore.key", "plain.pem", 1},
                                         {"cosign.key", "plain.pem", 1}}) {
    int asked = 0;
    auto key = LoadSigningKey(Path(c.file), Counting("pw-1", &asked));
    ASSERT_TRUE(key.ok()) << c.file << ": " << key.status().message();
    EXPECT_EQ(asked, c.asked) << c.file;
    EXPECT_EQ(PublicKeyPem(key->Public()), OpensslPublic(Path(c.public_of))) << c.file;
    auto sig = key->Sign("x");
    ASSERT_TRUE(sig.ok());
    EXPECT_TRUE(key->Public().Verify("x", *sig)) << c.file;
  }
}

TEST_F(KeyFileTest, OurEncryptedKeyOpensWithTheIndependentReader) {
  auto key = SigningKey::Generate();
  ASSERT_TRUE(key.ok());
  ASSERT_TRUE(WriteKeyPair(Path("release"), *key, "s3cret pass").ok());
  const std::string pem = Read(Path("release.key"));
  EXPECT_TRUE(pem.starts_with("-----BEGIN ENCRYPTED SIGSTORE PRIVATE KEY-----\n")) << pem;
  testing::ProcessOptions o;
  o.env["TEST_KEY_PASSWORD"] = "s3cret pass";
  Run({"/usr/bin/python3", SourceDir() + "/tests/signing/cosign_tools.py", "decrypt-key", Path("release.key"),
       Path("plain.pem")},
      o);
  EXPECT_EQ(OpensslPublic(Path("plain.pem")), Read(Path("release.pub")));
  // The form's fixed parts, as the other tool writes them.
  auto block = DecodePem(pem);
  ASSERT_TRUE(block.ok());
  EXPECT_TRUE(block->der.starts_with(R"({"kdf":{"name":"scrypt","params":{"N":65536,"r":8,"p":1},"salt":")"))
      << block->der;
  EXPECT_NE(block->der.find(R"("cipher":{"name":"nacl/secretbox","nonce":")"), std::string::npos);
}

TEST_F(KeyFileTest, KeyPairFilesModesAndNoOverwrite) {
  auto key = SigningKey::Generate();
  ASSERT_TRUE(key.ok());
  ::umask(022);
  ASSERT_TRUE(WriteKeyPair(Path("a"), *key, "pw").ok());
  struct stat st {};
  ASSERT_EQ(::stat(Path("a.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(Path("a.pub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(Read(Path("a.pub")), PublicKeyPem(key->Public()));
  auto pub = ReadPublicKey(Read(Path("a.pub")));
  ASSERT_TRUE(pub.ok());
  EXPECT_EQ(pub->Fingerprint(), key->Public().Fingerprint());

  const std::string before = Read(Path("a.key"));
  base::Status again = WriteKeyPair(Path("a"), *key, "pw");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.message(), Path("a.key") + " already exists; not overwritten");
  EXPECT_EQ(Read(Path("a.key")), before);
  // Half a pair in the way: nothing is written at all.
  WriteTestFile(Path("b.pub"), "mine\n");
  base::Status half = WriteKeyPair(Path("b"), *key, "pw");
  ASSERT_FALSE(half.ok());
  EXPECT_EQ(half.message(), Path("b.pub") + " already exists; not overwritten");
  EXPECT_FALSE(base::ReadFile(Path("b.key")).ok());
  EXPECT_EQ(Read(Path("b.pub")), "mine\n");
}

TEST_F(KeyFileTest, WrongPasswordAndDamagedFilesAreRefused) {
  Genpkey(Path("plain.pem"));
  PythonEncrypt(Path("plain.pem"), Path("enc.key"), "ENCRYPTED SIGSTORE PRIVATE KEY", 1024, "right");
  int asked = 0;
  auto wrong = LoadSigningKey(Path("enc.key"), Counting("wrong", &asked));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.status().message(),
            "invalid key " + base::Quote(Path("enc.key")) +
                ": failed to decrypt private key: wrong password, or the key file is "
                "damaged");
  EXPECT_EQ(wrong.status().message().find("wrong\""), std::string::npos);

  auto encrypted = [](const std::string& json) { return EncodePem("ENCRYPTED SIGSTORE PRIVATE KEY", json); };
  const std::string salt = base::Base64Encode(std::string(32, 's'));
  const std::string nonce = base::Base64Encode(std::string(24, 'n'));
  const std::string box = base::Base64Encode(std::string(64, 'c'));
  auto doc = [&](const std::string& kdf, const std::string& params, const std::string& cipher,
                 const std::string& nonce_text) {
    return R"({"kdf":{"name":")" + kdf + R"(","params":)" + params + R"(,"salt":")" + salt +
           R"("},"cipher":{"name":")" + cipher + R"(","nonce":")" + nonce_text + R"("},"ciphertext":")" +
           box + R"("})";
  };
  const std::string ok_params = R"({"N":1024,"r":8,"p":1})";
  struct Case {
    std::string pem;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"no pem here", "no PEM block found"},
           {"-----BEGIN PRIVATE KEY-----\nAAAA\n", "PEM block \"PRIVATE KEY\" has no end line"},
           {"-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\n",
            "PEM block \"PRIVATE KEY\" is not valid base64"},
           {"-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nAAAA\n-----END RSA PRIVATE KEY-----\n",
            "PEM block \"RSA PRIVATE KEY\" is not valid base64"},
           {EncodePem("ENCRYPTED PRIVATE KEY", "x"),
            "unsupported private key format \"ENCRYPTED PRIVATE KEY\": use a PKCS#8 \"PRIVATE KEY\" or an "
            "encrypted key made by key generate"},
           {EncodePem("PRIVATE KEY", "not der"), "invalid private key: not a PKCS#8 or SEC1 DER key"},
           {encrypted("[]"), "the encrypted key is not a JSON object"},
           {encrypted(doc("argon2", ok_params, "nacl/secretbox", nonce)),
            "unsupported key derivation: only scrypt is supported"},
           {encrypted(doc("scrypt", ok_params, "aes-gcm", nonce)),
            "unsupported cipher: only nacl/secretbox is supported"},
           {encrypted(doc("scrypt", R"({"N":1073741824,"r":8,"p":1})", "nacl/secretbox", nonce)),
            "unsupported scrypt parameters: N must be a power of two up to 2^20, r and p at least 1, p at "
            "most "
            "16, and 128·N·r at most 256 MiB"},
           {encrypted(doc("scrypt", R"({"N":1000,"r":8,"p":1})", "nacl/secretbox", nonce)),
            "unsupported scrypt parameters: N must be a power of two up to 2^20, r and p at least 1, p at "
            "most "
            "16, and 128·N·r at most 256 MiB"},
           {encrypted(doc("scrypt", R"({"N":1024,"r":-8,"p":1})", "nacl/secretbox", nonce)),
            "scrypt parameter r is missing or not a positive integer"},
           {encrypted(doc("scrypt", R"({"N":1024,"r":8})", "nacl/secretbox", nonce)),
            "scrypt parameter p is missing or not a positive integer"},
           {encrypted(doc("scrypt", ok_params, "nacl/secretbox", base::Base64Encode("short"))),
            "the nonce is not 24 bytes"},
           {encrypted(doc("scrypt", ok_params, "nacl/secretbox", "***")),
            "the nonce is missing or not base64"},
           {encrypted(doc("scrypt", ok_params, "nacl/secretbox", nonce)),
            "failed to decrypt private key: wrong password, or the key file is damaged"},
       }) {
    auto key = ReadSigningKey(c.pem, Counting("pw", &asked));
    ASSERT_FALSE(key.ok()) << c.pem;
    EXPECT_EQ(key.status().message(), c.message) << c.pem;
  }

  WriteTestFile(Path("big.key"), std::string(kMaxKeyFileBytes + 1, 'A'));
  auto big = LoadSigningKey(Path("big.key"), Counting("pw", &asked));
  ASSERT_FALSE(big.ok());
  EXPECT_NE(big.status().message().find("file larger than 65536 bytes"), std::string::npos)
      << big.status().message();
}

TEST_F(KeyFileTest, APublicKeyMustBeAPublicKey) {
  Genpkey(Path("k.pem"));
  auto from_private = ReadPublicKey(Read(Path("k.pem")));
  ASSERT_FALSE(from_private.ok());
  EXPECT_EQ(from_private.status().message(),
            "not a public key: the PEM block is \"PRIVATE KEY\", not \"PUBLIC KEY\"");
  auto ok = ReadPublicKey(OpensslPublic(Path("k.pem")));
  EXPECT_TRUE(ok.ok()) << ok.status().message();
}

}  // namespace
}  // namespace vex::trust
