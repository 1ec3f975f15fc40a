// The SSH port's own parts: the BBS's Telnet client, the authorized_keys
// lines, and the [ssh] section with its --check.
#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "TestSupport.h"
#include "nodes/SettingsCheck.h"
#include "nodes/SettingsFile.h"
#include "ssh/AuthorizedKeys.h"
#include "ssh/BbsTelnetClient.h"
#include "ssh/HostKeys.h"
#include "ssh/SshSettings.h"
#include "telnet/Decoder.h"
#include "telnet/Protocol.h"

namespace {

using telnet::command;
using telnet::kDo;
using telnet::kDont;
using telnet::kWill;
using telnet::kWont;

// Each dimension goes out as two bytes, high byte first: 300 columns become 1 and 44, 1000 rows
// become 3 and 232. The braces build the string byte by byte, so the zero high bytes of small
// sizes stay in it.
std::string Naws(int Columns, int Rows) {
    const std::string size{char(Columns >> 8), char(Columns & 0xff), char(Rows >> 8),
                           char(Rows & 0xff)};
    return telnet::subnegotiation(telnet::kOptionWindowSize, size);
}

// What the BBS asks, and what the client answers it.
TEST(BbsTelnetClient, AnswersTheBbsAsATerminalWould) {
    const struct {
        std::string FromBbs;
        std::string Answer;
    } cases[] = {
        {command(kWill, telnet::kOptionEcho), command(kDo, telnet::kOptionEcho)},
        {command(kWill, telnet::kOptionSuppressGoAhead),
         command(kDo, telnet::kOptionSuppressGoAhead)},
        {command(kDo, telnet::kOptionSuppressGoAhead),
         command(kWill, telnet::kOptionSuppressGoAhead)},
        {command(kDo, telnet::kOptionTerminalType), command(kWill, telnet::kOptionTerminalType)},
        {command(kDo, telnet::kOptionWindowSize),
         command(kWill, telnet::kOptionWindowSize) + Naws(100, 30)},
        {command(kDo, telnet::kOptionTimingMark), command(kWont, telnet::kOptionTimingMark)},
        {command(kDo, 0), command(kWont, 0)},    // binary: refused
        {command(kWill, 0), command(kDont, 0)},  // refused both ways
        {command(kDo, 39), command(kWont, 39)},  // new-environ
        {command(kWill, telnet::kOptionTerminalType), command(kDont, telnet::kOptionTerminalType)},
    };
    for (const auto& c : cases) {
        // A fresh client for each case, so that no option settled by an earlier request can change
        // the answer to the next one.
        ssh::TBbsTelnetClient client("xterm-256color", 100, 30);
        std::string data;
        std::string answer;
        client.FromBbs(c.FromBbs, data, answer);
        EXPECT_EQ(answer, c.Answer);
        // Negotiation must leave nothing in the data, or the caller would see command bytes on the
        // screen.
        EXPECT_EQ(data, "");
    }
}

TEST(BbsTelnetClient, TellsTheTerminalTypeAndEverySizeOnceAsked) {
    // The type carries two control characters, 0x01 and 0x7f; the answer expected below has them
    // dropped and the rest unchanged.
    ssh::TBbsTelnetClient client("xterm\x01\x7f-256color", 80, 24);
    std::string data;
    std::string answer;
    // The size is remembered although nothing is sent: the reply to the later window size request
    // must carry 90 by 25, not the 80 by 24 given at construction.
    client.Resize(90, 25, answer);
    EXPECT_EQ(answer, "") << "nothing before the BBS asks";
    // The request for the type cuts the word in two, so the data must be joined across it. The
    // doubled 255 at the end stands for one data byte.
    client.FromBbs(command(kDo, telnet::kOptionTerminalType) + "He" +
                       telnet::subnegotiation(telnet::kOptionTerminalType, "\x01") + "llo\xff\xff",
                   data, answer);
    EXPECT_EQ(data, "Hello\xff");
    // In the subnegotiation the byte 1 asks for the type and 0 introduces it. The zero is built by
    // count, since a plain literal would end at it.
    EXPECT_EQ(answer, command(kWill, telnet::kOptionTerminalType) +
                          telnet::subnegotiation(telnet::kOptionTerminalType,
                                                 std::string(1, '\0') + "xterm-256color"));
    // Emptied before each step, so that the comparison sees the next reply alone.
    answer.clear();
    client.FromBbs(command(kDo, telnet::kOptionWindowSize), data, answer);
    EXPECT_EQ(answer, command(kWill, telnet::kOptionWindowSize) + Naws(90, 25));
    answer.clear();
    // Once the BBS has agreed to window sizes, a resize is reported at once, without another
    // request. Both values exceed 255, so both bytes of each are tested.
    client.Resize(300, 1000, answer);
    EXPECT_EQ(answer, Naws(300, 1000));
}

TEST(BbsTelnetClient, TheCallersKeysAreTelnetData) {
    ssh::TBbsTelnetClient client("", 80, 24);
    std::string toBbs;
    // The literal is split because a hex escape takes every hex digit after it: "\xffb" would be
    // read as one oversized character.
    client.FromCaller(
        "a\xff"
        "b\r",
        toBbs);
    // The length is given so that the closing NUL is compared too: a, 255, 255, b, CR, NUL make
    // six bytes. The CR gets its NUL although no further key follows it.
    EXPECT_EQ(toBbs, std::string("a\xff\xff"
                                 "b\r\0",
                                 6));
    std::string answer;
    std::string data;
    client.FromBbs(command(kDo, telnet::kOptionTerminalType) +
                       telnet::subnegotiation(telnet::kOptionTerminalType, "\x01"),
                   data, answer);
    EXPECT_NE(answer.find("UNKNOWN"), std::string::npos) << "a terminal without a type";
}

// Every call makes a new key, so two calls never give the same line; a test that needs the same
// key twice must keep the line. The generation is checked with EXPECT because ASSERT cannot be
// used in a function that returns a value.
std::string PublicKey() {
    ssh_key key = nullptr;
    EXPECT_EQ(ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key), SSH_OK);
    char* base64 = nullptr;
    ssh_pki_export_pubkey_base64(key, &base64);
    std::string line = std::string("ssh-ed25519 ") + base64 + " someone@somewhere";
    ssh_string_free_char(base64);
    ssh_key_free(key);
    return line;
}

TEST(AuthorizedKeys, AnOptionIsHonouredOrItsLineRefused) {
    const std::string key = PublicKey();
    const struct {
        // Ends with its own space, which separates the options from the key type that follows.
        std::string Options;
        bool Taken;
    } cases[] = {
        {"", true},
        {"restrict ", true},
        {"no-port-forwarding,no-agent-forwarding,no-X11-forwarding,no-user-rc ", true},
        {"from=\"10.0.0.0/8,192.0.2.7\" ", true},
        {"restrict,from=\"::1\" ", true},
        {"command=\"/bin/sh\" ", false},
        {"from=\"*.example.org\" ", false},
        {"from=\"!10.0.0.1\" ", false},
        {"environment=\"A=b\" ", false},
        {"permitopen=\"x:1\" ", false},
        {"from=\"10.0.0.1 ", false},  // a quote left open
        {"no-pty ", false},
    };
    for (const auto& c : cases) {
        const ssh::TAuthorizedKeys keys =
            ssh::ParseAuthorizedKeys("# a comment\n\n" + c.Options + key + "\n");
        EXPECT_EQ(keys.Keys.size(), c.Taken ? 1u : 0u) << c.Options;
        // ASSERT, since the first refusal is indexed just below.
        ASSERT_EQ(keys.Refused.size(), c.Taken ? 0u : 1u) << c.Options;
        if (!c.Taken) {
            EXPECT_EQ(keys.Refused[0].Line, 3);
        }
    }
    // A key that cannot be decoded is reported as a refused line, not silently skipped.
    EXPECT_EQ(ssh::ParseAuthorizedKeys("ssh-ed25519 notbase64\n").Refused.size(), 1u);
}

TEST(AuthorizedKeys, FromHoldsAtLogin) {
    const std::string line = PublicKey();
    const ssh::TAuthorizedKeys keys = ssh::ParseAuthorizedKeys("from=\"192.0.2.0/24\" " + line);
    ASSERT_EQ(keys.Keys.size(), 1u);
    ssh_key key = nullptr;
    // The base64 part lies between the first and the last space: it starts at 12, after
    // "ssh-ed25519 ". This holds as long as the trailing comment has no space in it.
    const std::size_t start = line.find(' ') + 1;
    ASSERT_EQ(ssh_pki_import_pubkey_base64(line.substr(start, line.rfind(' ') - start).c_str(),
                                           SSH_KEYTYPE_ED25519, &key),
              SSH_OK);
    // Key and address must both match: the right key passes from inside the /24 and fails from
    // outside it, and a different key fails even without a from option.
    EXPECT_TRUE(ssh::Authorized(keys, key, "192.0.2.99"));
    EXPECT_FALSE(ssh::Authorized(keys, key, "127.0.0.1"));
    EXPECT_FALSE(ssh::Authorized(ssh::ParseAuthorizedKeys(PublicKey()), key, "192.0.2.99"))
        << "another key";
    ssh_key_free(key);
}

TEST(HostKeys, MadeOnceReadableByTheirOwnerAloneAndTheSameLater) {
    testing_support::TemporaryDirectory dir{"ssh-host-keys"};
    const std::vector<ssh::THostKey> made = ssh::LoadOrMakeHostKeys(dir.path().string());
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0].Type, "ssh-ed25519");
    EXPECT_EQ(made[1].Type, "ssh-rsa");
    // A 3072-bit key takes about 407 bytes, or 544 in base64; one of 2048 bits would need about
    // 372 and stay under the bound.
    EXPECT_GT(std::filesystem::file_size(made[1].Path + ".pub"), 500u) << "RSA of 3072 bits";
    for (const ssh::THostKey& key : made) {
        // Compared for equality, so a missing owner right fails as well as an extra one for group
        // or others.
        EXPECT_EQ(std::filesystem::status(key.Path).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        EXPECT_EQ(ssh::ReadPublicKey(key.Path + ".pub").Fingerprint, key.Fingerprint);
    }
    // The second call finds the files of the first; equal fingerprints show that it loaded them
    // and did not make new ones.
    const std::vector<ssh::THostKey> again = ssh::LoadOrMakeHostKeys(dir.path().string());
    EXPECT_EQ(again[0].Fingerprint, made[0].Fingerprint);
    EXPECT_EQ(again[1].Fingerprint, made[1].Fingerprint);
    // A key that others can read is refused, with its cause.
    std::filesystem::permissions(made[0].Path, std::filesystem::perms::group_read,
                                 std::filesystem::perm_options::add);
    // Caught by hand because the message is checked too: it must tell the operator which chmod to
    // run.
    try {
        ssh::ReadHostKeys({made[0].Path});
        ADD_FAILURE() << "a key readable by its group was taken";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("chmod 600"), std::string::npos) << error.what();
    }
}

TEST(SshSettings, OffByDefaultAndCheckedWithoutMakingKeys) {
    testing_support::TemporaryDirectory dir{"ssh-settings"};
    const auto settingsPath = dir.path() / "VornTelSrv.INI";
    // The unnamed stream closes at the end of the statement, so the text is on disk before the
    // settings are loaded.
    std::ofstream(settingsPath) << "[config]\r\nport=0\r\n";
    std::vector<nodes::TSettingProblem> problems;
    const ssh::TSshSettings off =
        ssh::ReadSshSection(nodes::TSettingsFile::Load(settingsPath.string()), problems);
    EXPECT_EQ(off.Port, 0);
    EXPECT_EQ(off.LoginTime, std::chrono::seconds(30));
    EXPECT_EQ(off.MaxAuthTries, 6);
    EXPECT_EQ(off.MaxStartups, 100u);
    EXPECT_EQ(off.MaxStartupsPerAddress, 10u);
    EXPECT_FALSE(off.Utf8);

    std::ofstream(settingsPath) << "[config]\r\nport=0\r\n[ssh]\r\nport=70000\r\nlogintime=x\r\n";
    const ssh::TSshSettings bad =
        ssh::ReadSshSection(nodes::TSettingsFile::Load(settingsPath.string()), problems);
    // A port out of range falls back to 0, which leaves the SSH port off.
    EXPECT_EQ(bad.Port, 0);
    // The list is shared by both reads: one problem for the port, one for the login time, and so
    // none from the file without an [ssh] section.
    EXPECT_EQ(problems.size(), 2u);

    std::ofstream(settingsPath) << "[config]\r\nport=0\r\n[ssh]\r\nport=1\r\n";
    std::ostringstream out;
    nodes::TCheckReport report(out);
    ssh::CheckSshSection(nodes::TSettingsFile::Load(settingsPath.string()), dir.path().string(),
                         report);
    EXPECT_NE(
        out.str().find("ssh-host-key file=\"" + (dir.path() / "ssh_host_ed25519_key").string() +
                       "\" state=made-at-start\n"),
        std::string::npos)
        << out.str();
    // The check may only announce the key; making it is left to the start.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "ssh_host_ed25519_key"));
    // With the keys now on disk, the same check must report type and fingerprint in place of
    // made-at-start.
    ssh::LoadOrMakeHostKeys(dir.path().string());
    std::ostringstream later;
    nodes::TCheckReport laterReport(later);
    ssh::CheckSshSection(nodes::TSettingsFile::Load(settingsPath.string()), dir.path().string(),
                         laterReport);
    EXPECT_NE(later.str().find("ssh-host-key type=ssh-ed25519 fingerprint=SHA256:"),
              std::string::npos)
        << later.str();
}

}  // namespace
