// Signing through the built binary against the real registry: key generate,
// publish --sign and sign (by tag and by digest, with keys of every form),
// signatures added beside the earlier ones, each checked by openssl and by
// @sigstore/verify, and a key password that comes from the environment or
// the terminal and is never shown.
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "signing/signing_support.h"

namespace vex::testing {
namespace {

constexpr char kKeyPassword[] = "key-pass-7Qx!";

class SigningCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { RegisterSecret(kKeyPassword); }
  RegistryHarness& h_ = RegistryHarness::Shared();
};

// A skill source <root>/src/<name>.
std::string Source(const VexSandbox& box, const std::string& name, const std::string& version) {
  const std::string dir = box.root() + "/src/" + name;
  WriteTestFile(dir + "/SKILL.md",
                "---\nname: " + name + "\ndescription: A signed skill\nversion: " + version + "\n---\n# x\n");
  return dir;
}

// The payload's claims, as the format writes them.
void ExpectPayloadNames(const Sig& s, const std::string& reference, const std::string& digest) {
  auto doc = nlohmann::json::parse(s.payload);
  EXPECT_EQ(doc["critical"]["identity"]["docker-reference"], reference);
  EXPECT_EQ(doc["critical"]["image"]["docker-manifest-digest"], digest);
  EXPECT_EQ(doc["critical"]["type"], "cosign container image signature");
}

TEST_F(SigningCommandsTest, KeyGenerateWritesAnEncryptedKeyAndItsPublicHalf) {
  VexSandbox box(h_);
  box.env()[kKeyPasswordEnv] = kKeyPassword;
  ProcessResult r = box.Run({"key", "generate", "release"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string fp = OpensslFingerprint(box.Path("release.pub"));
  EXPECT_EQ(r.out,
            "   ✓ Private key written to release.key\n"
            "   ✓ Public key written to release.pub\n"
            "    Fingerprint: " +
                fp + "\n");
  EXPECT_EQ(ModeOf(box.Path("release.key")), 0600u);
  EXPECT_TRUE(
      ReadOr(box.Path("release.key")).starts_with("-----BEGIN ENCRYPTED SIGSTORE PRIVATE KEY-----\n"));
  EXPECT_TRUE(ReadOr(box.Path("release.pub")).starts_with("-----BEGIN PUBLIC KEY-----\n"));
  // The independent reader of the encrypted form opens it with the password.
  ProcessOptions o;
  o.env["TEST_KEY_PASSWORD"] = kKeyPassword;
  MustRun({"/usr/bin/python3", CosignTools(), "decrypt-key", box.Path("release.key"), box.Path("plain.pem")},
          o);
  ProcessResult pub = MustRun({"openssl", "pkey", "-in", box.Path("plain.pem"), "-pubout"});
  EXPECT_EQ(pub.out, ReadOr(box.Path("release.pub")));

  // Never over an existing pair, and nothing is asked before that is known.
  const std::string before = ReadOr(box.Path("release.key"));
  box.env()[kKeyPasswordEnv] = std::nullopt;
  ProcessResult again = box.Run({"key", "generate", "release"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(LastLine(again.err), "failed to write the key pair: release.key already exists; not overwritten");
  EXPECT_EQ(ReadOr(box.Path("release.key")), before);
}

TEST_F(SigningCommandsTest, KeyGenerateNeedsAPassword) {
  VexSandbox box(h_);
  box.env()[kKeyPasswordEnv] = std::nullopt;
  // Without a terminal (the test runs with none) and without the variable.
  ProcessResult none = box.RunWith({"key", "generate", "k"}, {.wrapper = {"setsid", "-w"}});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(LastLine(none.err),
            "no password for the private key: set VEX_SKILL_KEY_PASSWORD or run in a terminal");
  // An empty variable counts as unset, as every variable of the tool.
  box.env()[kKeyPasswordEnv] = "";
  ProcessResult empty_env = box.RunWith({"key", "generate", "k"}, {.wrapper = {"setsid", "-w"}});
  EXPECT_EQ(empty_env.exit_code, 1);
  EXPECT_EQ(LastLine(empty_env.err),
            "no password for the private key: set VEX_SKILL_KEY_PASSWORD or run in a terminal");
  EXPECT_FALSE(std::filesystem::exists(box.Path("k.key")));
  EXPECT_FALSE(std::filesystem::exists(box.Path("k.pub")));
}

TEST_F(SigningCommandsTest, PublishSignThenSignAgainKeepsEverySignature) {
  VexSandbox box(h_);
  box.env()[kKeyPasswordEnv] = kKeyPassword;
  ASSERT_EQ(box.Run({"key", "generate", "release"}).exit_code, 0);
  OpensslKey(box.Path("ci.pem"));
  // A key in the other tool's encrypted form, made by the independent writer.
  OpensslKey(box.Path("plain.pem"));
  ProcessOptions o;
  o.env["TEST_KEY_PASSWORD"] = kKeyPassword;
  MustRun({"/usr/bin/python3", CosignTools(), "encrypt-key", box.Path("plain.pem"), box.Path("cosign.key"),
           "ENCRYPTED COSIGN PRIVATE KEY", "16384", "8", "1"},
          o);

  ProcessResult pub = box.Run(
      {"publish", "--dir", Source(box, "signed-a", "1.0.0"), "--version", "1.0.0", "--sign", "release.key"});
  ASSERT_EQ(pub.exit_code, 0) << pub.err;
  const std::string repo = "skills/signed-a";
  const std::string digest = DigestOf(RawManifest(h_, repo, "1.0.0"));
  const std::string release_fp = OpensslFingerprint(box.Path("release.pub"));
  EXPECT_NE(
      pub.out.find("🔏 Signing " + digest + "\n   ✓ Signed with key " + release_fp + " (1 signature(s))\n"),
      std::string::npos)
      << pub.out;

  ProcessResult by_tag = box.Run({"sign", h_.host() + "/" + repo + ":1.0.0", "--key", "ci.pem"});
  ASSERT_EQ(by_tag.exit_code, 0) << by_tag.err;
  EXPECT_EQ(by_tag.out, "  " + h_.host() + "/" + repo + ":1.0.0 is " + digest + "\n🔏 Signing " + digest +
                            "\n   ✓ Signed with key " + OpensslFingerprint(box.Path("ci.pem.pub")) +
                            " (2 signature(s))\n");
  ProcessResult by_digest = box.Run({"sign", h_.host() + "/" + repo + "@" + digest, "--key", "cosign.key"});
  ASSERT_EQ(by_digest.exit_code, 0) << by_digest.err;
  EXPECT_NE(by_digest.out.find("(3 signature(s))"), std::string::npos) << by_digest.out;

  // The same key again, and the same content published again: nothing more.
  ProcessResult twice = box.Run({"sign", h_.host() + "/" + repo + ":1.0.0", "--key", "ci.pem"});
  ASSERT_EQ(twice.exit_code, 0) << twice.err;
  EXPECT_EQ(LastLine(twice.out),
            "   ✓ Already signed with key " + OpensslFingerprint(box.Path("ci.pem.pub")));
  ProcessResult again = box.Run(
      {"publish", "--dir", Source(box, "signed-a", "1.0.0"), "--version", "1.0.0", "--sign", "release.key"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.out.find("Already published with the same content"), std::string::npos) << again.out;
  EXPECT_EQ(LastLine(again.out), "   ✓ Already signed with key " + release_fp);

  const std::vector<Sig> sigs = SignaturesOf(h_, repo, digest);
  ASSERT_EQ(sigs.size(), 3u);
  const std::vector<std::string> pubs{box.Path("release.pub"), box.Path("ci.pem.pub"),
                                      box.Path("plain.pem.pub")};
  for (size_t i = 0; i < sigs.size(); ++i) {
    ExpectPayloadNames(sigs[i], h_.host() + "/" + repo, digest);
    EXPECT_TRUE(OpensslVerifies(pubs[i], sigs[i], box.root())) << i;
    EXPECT_TRUE(SigstoreVerifies(pubs[i], sigs[i], box.root())) << i;
    EXPECT_FALSE(OpensslVerifies(pubs[(i + 1) % 3], sigs[i], box.root())) << i;
    EXPECT_FALSE(SigstoreVerifies(pubs[(i + 1) % 3], sigs[i], box.root())) << i;
  }
  // The signature tag is no version: the newest version is still 1.0.0.
  ProcessResult install = box.Run({"install", "signed-a"});
  ASSERT_EQ(install.exit_code, 0) << install.err;
  EXPECT_NE(install.out.find("Latest version: 1.0.0"), std::string::npos) << install.out;
}

TEST_F(SigningCommandsTest, AKeyThatCannotBeReadPushesNothing) {
  VexSandbox box(h_);
  box.env()[kKeyPasswordEnv] = kKeyPassword;
  ASSERT_EQ(box.Run({"key", "generate", "release"}).exit_code, 0);
  box.env()[kKeyPasswordEnv] = "wrong password";
  ProcessResult r = box.Run({"publish", "--dir", Source(box, "unsigned-push", "1.0.0"), "--version", "1.0.0",
                             "--sign", "release.key"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(LastLine(r.err),
            "invalid key \"release.key\": failed to decrypt private key: wrong password, or the "
            "key file is damaged");
  EXPECT_EQ(r.out.find("Publishing"), std::string::npos) << r.out;
  EXPECT_NE(h_.Skopeo({"inspect", "--raw", h_.DockerRef("skills/unsigned-push:1.0.0")}).exit_code, 0);
  // A version that is not there is not signed either.
  OpensslKey(box.Path("ci.pem"));
  ProcessResult missing = box.Run({"sign", h_.host() + "/skills/unsigned-push:1.0.0", "--key", "ci.pem"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_TRUE(LastLine(missing.err).starts_with("failed to resolve 1.0.0: ")) << missing.err;
  ProcessResult no_version = box.Run({"sign", h_.host() + "/skills/unsigned-push", "--key", "ci.pem"});
  EXPECT_EQ(no_version.exit_code, 1);
  EXPECT_EQ(LastLine(no_version.err),
            "a version or a digest is required: <registry>/<namespace>/<skill-name>:<version> or "
            "<registry>/<namespace>/<skill-name>@sha256:<hex>");
}

TEST_F(SigningCommandsTest, SigningAndCheckingWorkWithBearerTokens) {
  RegistryHarness& bearer = RegistryHarness::Shared({.auth = RegistryOptions::Auth::kBearer});
  VexSandbox box(bearer);
  OpensslKey(box.Path("k.pem"));
  ProcessResult pub = box.Run({"publish", "--dir", Source(box, "bearer-signed", "1.0.0"), "--version",
                               "1.0.0", "--sign", "k.pem", "-q"});
  ASSERT_EQ(pub.exit_code, 0) << pub.err;
  TrustKeys(box, bearer, {box.Path("k.pem.pub")});
  // A user who may only pull checks signatures, and cannot add one.
  box.env()["REGISTRY_USERNAME"] = bearer.reader_username();
  box.env()["REGISTRY_PASSWORD"] = bearer.reader_password();
  ProcessResult install = box.Run({"install", "bearer-signed"});
  ASSERT_EQ(install.exit_code, 0) << install.err;
  EXPECT_NE(install.out.find("Signed by trusted key key0"), std::string::npos) << install.out;
  OpensslKey(box.Path("second.pem"));
  ProcessResult sign = box.Run({"sign", bearer.host() + "/skills/bearer-signed:1.0.0", "--key", "second.pem"});
  EXPECT_EQ(sign.exit_code, 1);
  EXPECT_NE(sign.err.find("failed to push the signature payload"), std::string::npos) << sign.err;
  const std::string digest = DigestOf(RawManifest(bearer, "skills/bearer-signed", "1.0.0"));
  EXPECT_EQ(SignaturesOf(bearer, "skills/bearer-signed", digest).size(), 1u);
}

// Runs the binary with a controlling terminal whose input is `typed`, its
// standard input `stdin_data`: what a person at a terminal does.
ProcessResult RunAtTerminal(VexSandbox& box, const std::vector<std::string>& args, const std::string& typed,
                            const std::string& stdin_data = "") {
  static const char kDriver[] = R"(
import os, pty, sys
answers = sys.argv[1].split("\n")[:-1]
stdin_r, stdin_w = os.pipe()
pid, fd = pty.fork()
if pid == 0:
    os.dup2(stdin_r, 0)
    os.execv(sys.argv[2], sys.argv[2:])
os.close(stdin_r)
os.write(stdin_w, os.environ.get("DRIVER_STDIN", "").encode())
os.close(stdin_w)
seen = b""
def read_some():
    global seen
    try:
        chunk = os.read(fd, 4096)
    except OSError:
        return False
    seen += chunk
    return bool(chunk)
for n, answer in enumerate(answers, 1):
    while seen.count(b"password for private key") < n and read_some():
        pass
    os.write(fd, answer.encode() + b"\n")
while read_some():
    pass
_, status = os.waitpid(pid, 0)
sys.stderr.buffer.write(seen)
sys.exit(os.waitstatus_to_exitcode(status))
)";
  std::vector<std::string> all{"/usr/bin/python3", "-c", kDriver, typed, VexBinary()};
  all.insert(all.end(), args.begin(), args.end());
  ProcessOptions o;
  o.cwd = box.cwd();
  for (const auto& [k, v] : box.env()) o.env.emplace(k, v);
  o.env["DRIVER_STDIN"] = stdin_data;
  o.timeout_seconds = 120;
  return RunProcess(all, o);
}

TEST_F(SigningCommandsTest, ThePasswordIsTypedAtTheTerminalNotReadFromStandardInput) {
  VexSandbox box(h_);
  box.env()[kKeyPasswordEnv] = std::nullopt;
  ProcessResult gen = RunAtTerminal(box, {"key", "generate", "typed"},
                                    std::string(kKeyPassword) + "\n" + kKeyPassword + "\n");
  ASSERT_EQ(gen.exit_code, 0) << gen.err;
  EXPECT_NE(gen.err.find("Enter password for private key: "), std::string::npos) << gen.err;
  EXPECT_NE(gen.err.find("Enter password for private key again: "), std::string::npos) << gen.err;
  EXPECT_EQ(gen.err.find(kKeyPassword), std::string::npos) << "the terminal echoed the password";
  ASSERT_TRUE(std::filesystem::exists(box.Path("typed.key")));

  // The registry password on standard input, the key's at the terminal.
  box.env()["REGISTRY_PASSWORD"] = std::nullopt;
  ProcessResult pub = RunAtTerminal(box,
                                    {"publish", "--dir", Source(box, "typed-skill", "1.0.0"), "--version",
                                     "1.0.0", "--sign", "typed.key", "--password-stdin"},
                                    std::string(kKeyPassword) + "\n", h_.password() + "\n");
  ASSERT_EQ(pub.exit_code, 0) << pub.err;
  EXPECT_EQ(pub.err.find(kKeyPassword), std::string::npos);
  const std::string digest = DigestOf(RawManifest(h_, "skills/typed-skill", "1.0.0"));
  const std::vector<Sig> sigs = SignaturesOf(h_, "skills/typed-skill", digest);
  ASSERT_EQ(sigs.size(), 1u);
  EXPECT_TRUE(OpensslVerifies(box.Path("typed.pub"), sigs[0], box.root()));

  ProcessResult mismatch =
      RunAtTerminal(box, {"key", "generate", "other"}, std::string(kKeyPassword) + "\nsomething else\n");
  EXPECT_EQ(mismatch.exit_code, 1);
  EXPECT_NE(mismatch.err.find("the passwords do not match"), std::string::npos) << mismatch.err;
  EXPECT_FALSE(std::filesystem::exists(box.Path("other.key")));
  ProcessResult empty = RunAtTerminal(box, {"key", "generate", "other"}, "\n\n");
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_NE(empty.err.find("the private key's password cannot be empty"), std::string::npos) << empty.err;
  EXPECT_FALSE(std::filesystem::exists(box.Path("other.key")));
}

}  // namespace
}  // namespace vex::testing
