// --json of burn and check: standard output holds the JSON alone, read by a
// strict parser, with names of quotes, backslashes and control bytes kept as
// they are; errors go to standard error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli_runner.h"
#include "codec/sha256.h"
#include "host_fixtures.h"
#include "shell.h"

namespace varnel::host::test {
namespace {

// A name a JSON writer must escape: quotes, a backslash, control bytes (file
// names on Windows take none of them).
std::string AwkwardName(const std::string& stem) {
#if defined(_WIN32)
    return stem + " name";
#else
    // The doubled backslash in the source is one in the name. The bytes 0x01 and 0x1f lie below
    // 0x20, where JSON allows no raw character in a string. A hex escape takes every hex digit
    // that follows it, so text put straight after \x1f must not begin with 0-9 or a-f.
    return stem + " \"q\" back\\slash \x01\x1f tab\t.img";
#endif
}

// Hands back the parsed value, or a JSON null once the failure is noted. The caller runs on after
// a failure: size() of null is 0 and at() on it throws, so the test still stops soon after.
nlohmann::json StrictJson(const std::string& out) {
    // parse throws on anything but one JSON value with white space around it.
    try {
        return nlohmann::json::parse(out);
    } catch (const nlohmann::json::exception& e) {
        // Does not return by itself, and an ASSERT could not stand here, as those need a function
        // returning void. The raw output is added because the parser's message alone does not show
        // it.
        ADD_FAILURE() << e.what() << "\n" << out;
        return nlohmann::json();
    }
}

// GoogleTest builds a new fixture object for each test, so members changed by one test are not
// seen by the next.
class JsonTest : public CliTest {
  protected:
    // Hashes the archive held in memory, not the file at firmware_. Comparing it with what a burn
    // reports holds only while that file has exactly these bytes.
    std::string ArchiveSha256() {
        Sha256 sha;
        sha.Update(fw_.archive.data(), fw_.archive.size());
        return sha.HexDigest();
    }
};

TEST_F(JsonTest, BurnPrintsOneObjectPerCard) {
    const std::string card = NewCard(AwkwardName("card"));
    // The two streams are captured apart here. Merged, the plug-in's lines would mix with the JSON
    // and the strict parse would fail.
    const CliStreams run = RunCliApart({"burn", "--image", firmware_, "--card", card, "--mode", "2", "--yes",
                                        "--json", "--db", folder_.HistoryDb()});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const nlohmann::json burns = StrictJson(run.out);
    ASSERT_TRUE(burns.is_array()) << run.out;
    // Must come before the index below, since operator[] on a const array does not check its
    // range.
    ASSERT_EQ(burns.size(), 1u) << run.out;
    const nlohmann::json& b = burns[0];
    // The parser has undone the escapes, so equality shows that the name survived the whole way,
    // byte for byte.
    EXPECT_EQ(b.at("target").get<std::string>(), card);
    EXPECT_EQ(b.at("result").get<std::string>(), "ok");
    EXPECT_EQ(b.at("code").get<int>(), 0);
    // The key has to be there with the value null: at() throws on a missing key, so leaving it out
    // on success would fail the test.
    EXPECT_TRUE(b.at("error").is_null());
    EXPECT_TRUE(b.at("verified").get<bool>());
    // Strictly more than the archive's size, so a count of the archive's bytes taken once would
    // fail.
    EXPECT_GT(b.at("bytes").get<uint64_t>(), fw_.archive.size());
    EXPECT_EQ(b.at("firmwareSha256").get<std::string>(), ArchiveSha256());
    const nlohmann::json& phases = b.at("phases");
    ASSERT_EQ(phases.size(), 3u) << run.out;
    // The order counts: phases is an array in the order the phases ran, and it is compared index
    // by index.
    const char* names[] = {"checking", "burning", "verifying"};
    double sum = 0;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(phases[i].at("phase").get<std::string>(), names[i]);
        EXPECT_GE(phases[i].at("seconds").get<double>(), 0.0);
        sum += phases[i].at("seconds").get<double>();
    }
    // The slack allows for rounding. Phases of 0.1, 0.2 and 0.3 pass against a total of 0.6005 and
    // fail against 0.602, so no phase of note may be left out of the sum.
    EXPECT_NEAR(sum, b.at("seconds").get<double>(), 1e-3);
    // The plug-in's lines went to standard error.
    EXPECT_NE(run.err.find("Burn End"), std::string::npos) << run.err;
}

// The firmware's SHA-256 that burn --json reports and the history records
// is that of the file as stored, as sha256sum gives it: of an uncompressed
// firmware and of a compressed one (its compressed bytes), each taken by the
// check's pass over the file.
TEST_F(JsonTest, TheFirmwareSha256IsThatOfTheFileAsStored) {
    const std::string packed = folder_.File("sample-zst.tar");
    const CliRun sample = RunCli({"sample", "--compress", "zst", packed});
    ASSERT_EQ(sample.exitCode, 0) << sample.output;
    for (const std::string& firmware : {firmware_, packed}) {
        // Adds the path to each failure message in this pass, which otherwise would not tell which
        // of the two files was burned.
        SCOPED_TRACE(firmware);
        // Read from disk, so for the packed file the expected hash is that of the compressed
        // bytes, not of what they unpack to.
        const std::vector<uint8_t> file = ReadBytes(firmware);
        Sha256 sha;
        sha.Update(file.data(), file.size());
        const std::string expected = sha.HexDigest();
#if !defined(_WIN32)
        std::string sum;
        // A second opinion from outside the code base: an error in Sha256 alone would go unseen if
        // the program hashed with the same class.
        ASSERT_EQ(Shell("sha256sum '" + firmware + "'", &sum), 0) << sum;
        // sha256sum prints 64 hex digits and then the file name, so only the first 64 characters
        // are compared.
        EXPECT_EQ(sum.substr(0, 64), expected);
#endif
        // The file's size in the name keeps the two passes' cards apart as long as the two
        // firmware files differ in size.
        const std::string card = NewCard("sha-" + std::to_string(file.size()) + ".img");
        const CliStreams run = RunCliApart({"burn", "--image", firmware, "--card", card, "--mode", "2", "--yes",
                                            "--json", "--db", folder_.HistoryDb()});
        ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
        const nlohmann::json burns = StrictJson(run.out);
        ASSERT_EQ(burns.size(), 1u) << run.out;
        EXPECT_EQ(burns[0].at("firmwareSha256").get<std::string>(), expected);
        // Both passes write to the same database, so the last entry is this pass's burn only
        // because it is asked for right after it.
        const CliStreams history = RunCliApart({"history", "--db", folder_.HistoryDb(), "--json", "--last", "1"});
        ASSERT_EQ(history.exitCode, 0) << history.err;
        // The history spells the key with underscores, where burn --json writes firmwareSha256;
        // both spellings are held by this test.
        EXPECT_EQ(StrictJson(history.out).at("burns").at(0).at("firmware_sha256").get<std::string>(), expected);
    }
}

TEST_F(JsonTest, AFailedBurnSaysWhyOnStandardOutputAndError) {
    // Only the path is formed, with no NewCard call, so the burn is given a card that was not
    // made.
    const std::string card = folder_.File(AwkwardName("missing"));
    const CliStreams run =
        RunCliApart({"burn", "--image", firmware_, "--card", card, "--mode", "2", "--yes", "--json",
                     "--db", folder_.HistoryDb()});
    EXPECT_EQ(run.exitCode, 4) << run.out << run.err;
    // A failed burn still prints the array with its one object, so a reader of the JSON needs no
    // separate path for failures.
    const nlohmann::json burns = StrictJson(run.out);
    ASSERT_EQ(burns.size(), 1u) << run.out;
    EXPECT_EQ(burns[0].at("target").get<std::string>(), card);
    EXPECT_EQ(burns[0].at("result").get<std::string>(), "card refused");
    EXPECT_FALSE(burns[0].at("verified").get<bool>());
    // On failure error is a string; get throws if it is null, as it is after a good burn.
    EXPECT_FALSE(burns[0].at("error").get<std::string>().empty());
    EXPECT_NE(run.err.find("varnel-burn: "), std::string::npos) << run.err;
}

TEST_F(JsonTest, CheckPrintsThePlanAndTheVerdict) {
    // Here the firmware carries the awkward name, as check takes no card.
    const std::string awkward = folder_.File(AwkwardName("fw"));
    ASSERT_TRUE(WriteBytes(awkward, fw_.archive));
    const CliStreams ok = RunCliApart({"check", awkward, "--mode", "2", "--json"});
    ASSERT_EQ(ok.exitCode, 0) << ok.out << ok.err;
    EXPECT_TRUE(ok.err.empty()) << ok.err;
    const nlohmann::json plan = StrictJson(ok.out);
    EXPECT_EQ(plan.at("firmware").get<std::string>(), awkward);
    EXPECT_TRUE(plan.at("ok").get<bool>());
    EXPECT_EQ(plan.at("writeMode").get<int>(), 2);
    EXPECT_EQ(plan.at("scriptModeName").get<std::string>(), "product");
    // Keeps the loop's indexes in range, and at() has by then proved that the key exists, which
    // operator[] on a const object does not check.
    ASSERT_EQ(plan.at("steps").size(), fw_.steps.size());
    for (size_t i = 0; i < fw_.steps.size(); ++i) {
        EXPECT_EQ(plan["steps"][i].at("index").get<size_t>(), i);
        EXPECT_EQ(plan["steps"][i].at("start").get<uint32_t>(), fw_.steps[i].start) << i;
    }
    EXPECT_EQ(plan["steps"][0].at("source").get<std::string>(), "boot item");
    EXPECT_GT(plan.at("neededBytes").get<uint64_t>(), 0u);
    EXPECT_TRUE(plan.at("error").is_null());

    // Mode 1 refuses the sparse item: the verdict says so, exit 3.
    const CliStreams refused = RunCliApart({"check", awkward, "--json"});
    EXPECT_EQ(refused.exitCode, 3) << refused.out << refused.err;
    const nlohmann::json verdict = StrictJson(refused.out);
    EXPECT_FALSE(verdict.at("ok").get<bool>());
    // In check's verdict error is an object with fault and text, unlike the plain string in a
    // burn's object.
    EXPECT_EQ(verdict.at("error").at("fault").get<std::string>(), "firmware");
    EXPECT_NE(verdict.at("error").at("text").get<std::string>().find("sparse"), std::string::npos);
    EXPECT_NE(refused.err.find("sparse"), std::string::npos) << refused.err;
}

TEST_F(JsonTest, InspectPrintsTheRecordAndEachEntrysCheck) {
    const std::string card = NewCard(AwkwardName("card"));
    // Prepares the card. The assertion is fatal because everything up to the blank card reads the
    // record this burn leaves.
    ASSERT_EQ(RunCli({"burn", "--image", firmware_, "--card", card, "--mode", "2", "--yes", "--quiet", "--db",
                      folder_.HistoryDb()})
                  .exitCode,
              0);
    const CliStreams run = RunCliApart({"inspect", "--card", card, "--image", firmware_, "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_TRUE(run.err.empty()) << run.err;
    const nlohmann::json report = StrictJson(run.out);
    EXPECT_EQ(report.at("card").get<std::string>(), card);
    EXPECT_TRUE(report.at("ok").get<bool>());
    EXPECT_EQ(report.at("record").at("entryCount").get<size_t>(), fw_.steps.size());
    EXPECT_EQ(report.at("record").at("scriptModeName").get<std::string>(), "product");
    EXPECT_EQ(report.at("writeMode").get<int>(), 2);
    ASSERT_EQ(report.at("entries").size(), fw_.steps.size());
    for (size_t i = 0; i < fw_.steps.size(); ++i) {
        const nlohmann::json& e = report["entries"][i];
        EXPECT_TRUE(e.at("ok").get<bool>()) << e;
        EXPECT_EQ(e.at("start").get<uint32_t>(), fw_.steps[i].start);
        // rfind from position 0 can only match at the start, so this is a prefix test: text
        // beginning with "match" gives 0, while "no match" gives npos and fails.
        EXPECT_EQ(e.at("check").get<std::string>().rfind("match", 0), 0u) << e;
    }
    // empty() is true for an empty array and for null alike.
    EXPECT_TRUE(report.at("faults").empty());

    // A card without a record: the JSON says so, the error goes to standard error.
    const std::string blank = NewCard("blank.img");
    // Run without --image, so the missing record is the finding and no firmware is involved.
    const CliStreams none = RunCliApart({"inspect", "--card", blank, "--json"});
    EXPECT_EQ(none.exitCode, 6) << none.out << none.err;
    const nlohmann::json nothing = StrictJson(none.out);
    EXPECT_TRUE(nothing.at("record").is_null());
    EXPECT_FALSE(nothing.at("ok").get<bool>());
    EXPECT_NE(none.err.find("no index record"), std::string::npos) << none.err;
}

// The phases are told as they begin, what the progress counts with them, and
// the result line says how long the whole burn took.
TEST_F(JsonTest, TheBurnTellsItsPhases) {
    const std::string card = NewCard("card.img");
    const CliStreams run = RunCliApart({"burn", "--image", firmware_, "--card", card, "--mode", "2", "--yes",
                                        "--db", folder_.HistoryDb()});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    // Without --json the phase lines are looked for on standard output, the stream that --json
    // keeps for the JSON.
    const size_t checking = run.out.find("checking the firmware and the card");
    const size_t burning = run.out.find("; burning: the progress counts every byte written, read for its CRC and read back");
    const size_t verifying = run.out.find("; reading the card back");
    const size_t result = run.out.find("burn ok, verified from the card: " + card + " (");
    // These checks must precede the comparisons: npos is the largest size_t, so a missing result
    // line would otherwise count as coming after the verifying line.
    ASSERT_NE(checking, std::string::npos) << run.out;
    ASSERT_NE(burning, std::string::npos) << run.out;
    ASSERT_NE(verifying, std::string::npos) << run.out;
    ASSERT_NE(result, std::string::npos) << run.out;
    EXPECT_LT(checking, burning);
    EXPECT_LT(burning, verifying);
    EXPECT_LT(verifying, result);
    // The search starts at the result line, so the same words earlier in the output cannot satisfy
    // it.
    EXPECT_NE(run.out.find(" in all)", result), std::string::npos) << run.out;
}

// --quiet: the result line alone on standard output; a failure only its
// error. -q is the same, the burn's time aside.
TEST_F(JsonTest, QuietKeepsTheResultLineAndErrors) {
    // One card serves both passes, so the second burn overwrites the first and the result lines
    // carry the same path.
    const std::string card = NewCard("card.img");
    std::vector<std::string> shown;
    for (const std::string quiet : {"--quiet", "-q"}) {
        const CliStreams ok = RunCliApart({"burn", "--image", firmware_, "--card", card, "--mode", "2", "--yes",
                                           quiet, "--db", folder_.HistoryDb()});
        ASSERT_EQ(ok.exitCode, 0) << quiet << ok.out << ok.err;
        // Position 0 means that nothing comes before the result line; with the count of one line
        // break below, nothing follows it as a further line either.
        EXPECT_EQ(ok.out.rfind("burn ok, verified from the card: " + card + " (", 0), 0u) << quiet << ok.out;
        EXPECT_EQ(std::count(ok.out.begin(), ok.out.end(), '\n'), 1) << quiet << ok.out;  // the one line
        EXPECT_TRUE(ok.err.empty()) << quiet << ok.err;
        const CliStreams failed = RunCliApart({"burn", "--image", firmware_, "--card", folder_.File("none.img"),
                                               "--yes", quiet, "--mode", "2", "--db", folder_.HistoryDb()});
        EXPECT_EQ(failed.exitCode, 4) << quiet;
        EXPECT_TRUE(failed.out.empty()) << quiet << failed.out;
        EXPECT_NE(failed.err.find("varnel-burn: "), std::string::npos) << quiet << failed.err;
        // The time differs from run to run, so "0:07 in all" and "12:05 in all" both become "M:SS
        // in all" before the two spellings of the option are compared.
        shown.push_back(std::regex_replace(ok.out, std::regex("[0-9]+:[0-9][0-9] in all"), "M:SS in all") +
                        failed.err);
    }
    // Both elements exist here, since a failed ASSERT in the loop would have left the test.
    EXPECT_EQ(shown[0], shown[1]);
}

// Several cards: one array, an object for each card in the order given,
// each made by the card's own worker; --quiet keeps the errors and each
// card's result line.
TEST_F(JsonTest, SeveralCardsGiveOneObjectEach) {
    const std::string good = NewCard(AwkwardName("good"));
    // 64 KiB, that is 65536 bytes: the card exists, unlike in the test of a missing card, but is
    // refused.
    const std::string small = NewCard("small.img", 64 * 1024);
    const CliStreams run = RunCliApart({"burn", "--image", firmware_, "--card", good, "--card", small, "--mode",
                                        "2", "--yes", "--json", "--db", folder_.HistoryDb()});
    // One refused card sets the exit code for the whole run, though the other card is burned and
    // verified.
    EXPECT_EQ(run.exitCode, 4) << run.out << run.err;
    const nlohmann::json burns = StrictJson(run.out);
    ASSERT_TRUE(burns.is_array()) << run.out;
    ASSERT_EQ(burns.size(), 2u) << run.out;
    EXPECT_EQ(burns[0].at("target").get<std::string>(), good);
    EXPECT_EQ(burns[0].at("result").get<std::string>(), "ok");
    EXPECT_EQ(burns[0].at("code").get<int>(), 0);
    EXPECT_TRUE(burns[0].at("verified").get<bool>());
    EXPECT_EQ(burns[0].at("firmwareSha256").get<std::string>(), ArchiveSha256());
    EXPECT_EQ(burns[0].at("phases").size(), 3u) << run.out;
    EXPECT_EQ(burns[1].at("target").get<std::string>(), small);
    EXPECT_EQ(burns[1].at("result").get<std::string>(), "card refused");
    EXPECT_FALSE(burns[1].at("verified").get<bool>());
    EXPECT_FALSE(burns[1].at("error").get<std::string>().empty());
    // The card's path in brackets before the message tells whose error it is when several cards
    // share standard error.
    EXPECT_NE(run.err.find("[" + small + "] varnel-burn: "), std::string::npos) << run.err;

    const std::string plain = NewCard("plain.img");
    const CliStreams quiet = RunCliApart({"burn", "--image", firmware_, "--card", plain, "--card", small, "--mode",
                                          "2", "--yes", "--quiet", "--db", folder_.HistoryDb()});
    EXPECT_EQ(quiet.exitCode, 4) << quiet.out << quiet.err;
    // Whole equality, so the refused card must leave nothing on standard output. With several
    // cards the result line is the short "path: ok", not the sentence of a single burn. Line
    // breaks are made alike first, as Windows may write CR LF.
    EXPECT_EQ(UnixLineBreaks(quiet.out), plain + ": ok\n") << quiet.out;
    EXPECT_NE(quiet.err.find("[" + small + "] varnel-burn: "), std::string::npos) << quiet.err;
    EXPECT_NE(quiet.err.find(small + ": failed (exit 4)"), std::string::npos) << quiet.err;
    // With --quiet the plug-in's lines are dropped altogether, where --json only moves them to
    // standard error.
    EXPECT_EQ(quiet.err.find("Burn End"), std::string::npos) << quiet.err;
}

}  // namespace
}  // namespace varnel::host::test
