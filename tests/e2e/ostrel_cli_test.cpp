// End-to-end tests of the one-shot commands of the built ostrel against the
// built ostreld (started from another directory, so that it serves its
// bundled model), of --version and -h of both programs, and of their
// manual pages.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/log.hpp"
#include "mms/conn.hpp"
#include "net/net.hpp"
#include "scl/model.hpp"
#include "server/server.hpp"
#include "support/process.hpp"
#include "support/sanitizer.hpp"
#include "support/test_cert.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::ChildProcess;
using testing::ProgramResult;

// Runs the built client as a child process, one process per command, and judges it by its exit
// status, by the JSON or text on standard output and by the message on standard error. Tests on
// the fixture share one running server, so what one of them writes, operates or activates is still
// there for the next; the others start a server of their own or need none. The statuses checked
// throughout are 0 for success, 1 for a request or check that failed, 2 for wrong usage and 3 for
// a connection that could not be made. The last test compares the help texts with the manual
// pages.
const std::string kOstrel = std::string(OSTREL_BINARY_DIR) + "/ostrel";
const std::string kOstreld = std::string(OSTREL_BINARY_DIR) + "/ostreld";
const std::string kSource = OSTREL_SOURCE_DIR;

// Each call is a new process with its own association, so a selection made by one call does not
// reach the next. The result is read only after the program has ended; commands that run until
// interrupted need a ChildProcess instead.
ProgramResult ostrel(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
  return testing::RunProgram(kOstrel, args, testing::kSanitized ? 120s : 30s, env);
}

// The one JSON document of a command's output.
json doc(const ProgramResult& r) {
  // With exceptions off, bad input gives a discarded value instead of a throw. The failure is
  // recorded but the value is still returned, so a caller that indexes it by key gets a type
  // error, which also fails the test.
  auto j = json::parse(r.out, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << "not JSON: " << r.out << "\nstderr: " << r.err;
  return j;
}

// Until addr takes associations.
bool waitListening(const std::string& addr) {
  mms::Options o;
  o.connectTimeout = 2s;
  // Each attempt has its own limits (2s to connect, 3s in all), so one stuck attempt cannot use up
  // the 20s of the whole wait.
  return testing::PollUntil(
      [&] {
        auto c = mms::Dial(Context::WithTimeout(Context(), 3s), addr, o);
        // The probe is closed at once so that it does not stay open beside the associations of the
        // test; whether the close succeeds does not matter here.
        if (c) (void)(*c)->Close();
        return c.has_value();
      },
      20s, 25ms);
}

// One ostreld for the suite, started in an empty directory without -scl,
// serving a directory with one file.
class OstrelCLI : public ::testing::Test {
 protected:
  // Static because the suite's set-up and tear-down are static and GoogleTest makes a new fixture
  // object for each test.
  static inline std::unique_ptr<ChildProcess> server;
  static inline std::string addr;
  static inline std::string workDir;
  static inline std::string filesDir;

  static void SetUpTestSuite() {
    workDir = testing::TempDir();
    filesDir = testing::TempDir();
    // The temporary stream is closed at the end of this statement, so the whole file is on disk
    // before the server starts. Its 15 bytes (14 characters and the newline) are the size that the
    // file tests expect.
    std::ofstream(filesDir + "/report.txt") << "fault record 1\n";
    addr = "127.0.0.1:" + std::to_string(testing::FreePort());
    server = std::make_unique<ChildProcess>(kOstreld, std::vector<std::string>{"-addr", addr, "-files", filesDir},
                                            workDir);
  }
  static void TearDownTestSuite() {
    server->Signal(SIGTERM);
    (void)server->Wait(10s);
    // The child goes before the directories do, since one is its working directory and the other
    // the one it serves.
    server.reset();
    std::filesystem::remove_all(workDir);
    std::filesystem::remove_all(filesDir);
  }
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a server that did not start
    // shows up as its log and not as a row of failed commands. The log line comes first, then a
    // real association as proof.
    ASSERT_TRUE(server->WaitForLog("msg=serving")) << server->Log();
    ASSERT_TRUE(waitListening(addr)) << server->Log();
  }
};

TEST_F(OstrelCLI, ServesTheBundledModelFromAnotherDirectoryAndIdentifiesIt) {
  // No -scl was given and the working directory is empty, so this line shows that the server found
  // its model by itself.
  EXPECT_NE(server->Log().find("ied=IED1 devices=2"), std::string::npos) << server->Log();
  auto r = ostrel({"identify", "-json", addr});
  ASSERT_EQ(r.status, 0) << r.err;
  json j = doc(r);
  EXPECT_EQ(j["vendor"], "ostrel");
  EXPECT_EQ(j["model"], "IED1");
  // The constant is compiled into this test, so the test and the server binary have to come from
  // the same build.
  EXPECT_EQ(j["revision"], std::string(server::kVersion));
  EXPECT_EQ(j["negotiated"]["max_serv_outstanding"], 10);
  const auto& services = j["negotiated"]["services"];
  // Only these five have to be present; further services in the list do no harm.
  for (const char* s : {"read", "write", "getNameList", "fileOpen", "informationReport"}) {
    EXPECT_NE(std::find(services.begin(), services.end(), s), services.end()) << s;
  }
}

// The flags stand before, between and after the other arguments, with one dash or two, and have to
// work in each place. The new sboTimeout of 12000 stays in the shared server.
TEST_F(OstrelCLI, ReadsWritesAndListsTheModel) {
  // With and without FC; quality and enumerations by name.
  auto r = ostrel({"read", addr, "IED1LD0/GGIO1.AnIn1.mag.f@MX", "IED1LD0/GGIO1.AnIn1.q",
                   "IED1LD0/GGIO1.SPCSO1.ctlModel", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  json v = doc(r)["values"];
  // Checked first because indexing a non-const JSON array past its end fills it up with nulls
  // instead of failing.
  ASSERT_EQ(v.size(), 3u) << r.out;
  EXPECT_EQ(v[0]["value"]["type"], "float32");
  EXPECT_TRUE(v[0]["value"]["value"].is_number());
  // This reference was given without an FC, so the MX here was found by the client; the same holds
  // for CF below.
  EXPECT_EQ(v[1]["fc"], "MX");
  EXPECT_EQ(v[1]["value"]["quality"]["validity"], "good");
  EXPECT_EQ(v[2]["fc"], "CF");
  EXPECT_EQ(v[2]["value"]["name"], "direct-with-normal-security");

  // A reference the device lacks: the data-access error, status 1.
  r = ostrel({"read", "-json", addr, "IED1LD0/GGIO1.AnIn1.mag.f@ST"});
  EXPECT_EQ(r.status, 1);
  // A failed read is reported inside the entry of its own reference, not as an error of the whole
  // document as for operate or sg.
  json err = doc(r)["values"][0]["error"];
  EXPECT_EQ(err["layer"], "mms");
  EXPECT_EQ(err["data_access_error"], "object-non-existent");

  // A write in the dialog's syntax, read back.
  r = ostrel({"write", "-json", addr, "IED1LD0/GGIO1.SPCSO2.sboTimeout", "12000"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(doc(r)["value"]["value"], 12000);
  r = ostrel({"read", "-json", addr, "IED1LD0/GGIO1.SPCSO2.sboTimeout@CF"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(doc(r)["values"][0]["value"]["value"], 12000);
  // A data object under several FCs needs its FC.
  r = ostrel({"write", addr, "IED1LD0/GGIO1.SPCSO2", "1"});
  // Status 2, not 1: the ambiguous reference counts as wrong usage, not as a refusal by the
  // device.
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("exists under several FCs (ST, CO, CF)"), std::string::npos) << r.err;
  // The value starts with a dash and must still be taken as the value, not as an unknown flag; the
  // message about the range (up to 2^32 - 1) shows that it was.
  r = ostrel({"write", addr, "IED1LD0/GGIO1.SPCSO2.sboTimeout", "-5"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("expected a whole number from 0 to 4294967295"), std::string::npos) << r.err;

  // A subtree, to a depth.
  r = ostrel({"ls", "-json", "-depth", "1", addr, "IED1LD0/GGIO1.AnIn1"});
  ASSERT_EQ(r.status, 0) << r.err;
  json tree = doc(r)["tree"];
  ASSERT_EQ(tree.size(), 1u);
  EXPECT_EQ(tree[0]["kind"], "object");
  EXPECT_EQ(tree[0]["ref"], "IED1LD0/GGIO1.AnIn1");
  std::set<std::string> names;
  for (const auto& c : tree[0]["children"]) {
    names.insert(c["name"].get<std::string>());
    EXPECT_EQ(c["kind"], "attribute");
    // The object asked for is level 0 and its attributes are level 1, so with -depth 1 an
    // attribute such as mag is listed but what lies below it is not.
    EXPECT_TRUE(c["children"].empty()) << "deeper than -depth 1: " << c;
  }
  EXPECT_TRUE(names.contains("mag") && names.contains("q") && names.contains("t")) << tree;
  r = ostrel({"ls", addr, "IED1LD0/NOPE1"});
  EXPECT_EQ(r.status, 1);
}

TEST_F(OstrelCLI, OperatesEveryControlModelAndWaitsForTheTermination) {
  // The termination is null for the normal-security models, where none is awaited, and an object
  // with positive set to true for the enhanced ones.
  struct Case {
    std::string obj;
    std::string value;
    std::string model;
    json termination;
  };
  // Direct and select-before-operate, each with normal and enhanced security. The values spell the
  // same thing in three ways (true, 1, T), and each has to come back as the boolean true.
  const Case cases[] = {
      {"SPCSO1", "true", "direct-with-normal-security", nullptr},
      {"SPCSO2", "1", "sbo-with-normal-security", nullptr},
      {"SPCSO3", "true", "direct-with-enhanced-security", {{"positive", true}}},
      {"SPCSO4", "T", "sbo-with-enhanced-security", {{"positive", true}}},
  };
  for (const auto& c : cases) {
    auto r = ostrel({"operate", "-json", addr, "IED1LD0/GGIO1." + c.obj, c.value, "-originator", "e2e-cli"});
    ASSERT_EQ(r.status, 0) << c.obj << ": " << r.err;
    json j = doc(r);
    EXPECT_EQ(j["ctl_model"], c.model) << c.obj;
    EXPECT_EQ(j["value"]["value"], true) << c.obj;
    EXPECT_EQ(j["termination"], c.termination) << c.obj;
    // The server's log confirms the operate independently of what the client reports, and the
    // originator ties the line to this test. It is waited for because the line may be seen only
    // after the client has ended.
    EXPECT_TRUE(server->WaitForLog("ref=IED1LD0/GGIO1." + c.obj + " value=true by=e2e-cli")) << server->Log();
  }
  // What an operate set stays: the simulator leaves controlled points alone.
  for (const auto& c : cases) {
    auto r = ostrel({"read", "-json", addr, "IED1LD0/GGIO1." + c.obj + ".stVal@ST"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(doc(r)["values"][0]["value"]["value"], true) << c.obj;
  }
  // A double point takes on or off.
  auto r = ostrel({"operate", "-json", addr, "IED1LD0/GGIO1.DPCSO1", "false"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = ostrel({"read", "-json", addr, "IED1LD0/GGIO1.DPCSO1.stVal@ST"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The operate took a boolean, but the status of a double point is an enumeration, so it reads
  // back by name.
  EXPECT_EQ(doc(r)["values"][0]["value"]["name"], "off");
  // A refusal names its cause: a status-only point; a Cancel with nothing
  // selected on this association.
  r = ostrel({"operate", "-json", addr, "IED1LD0/GGIO1.SPCSO5", "true"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(doc(r)["error"]["control"]["add_cause"], "not-supported") << r.out;
  // The operate on SPCSO2 above selected it on the association of another process, so this one has
  // nothing to cancel.
  r = ostrel({"operate", "-json", addr, "IED1LD0/GGIO1.SPCSO2", "false", "-cancel"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(doc(r)["error"]["control"]["stage"], "cancel") << r.out;
  EXPECT_EQ(doc(r)["error"]["control"]["add_cause"], "object-not-selected") << r.out;
  r = ostrel({"operate", addr, "IED1LD0/GGIO1.SPCSO1", "maybe"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("expected true or false"), std::string::npos) << r.err;
}

TEST_F(OstrelCLI, WatchIntoAPipeGivesOneJSONLinePerReportAndDisablesOnExit) {
  // The blocks are named once with and once without their FC; the output uses the form with FC for
  // both. The count of 3 is the total over both blocks, not 3 for each.
  auto r = ostrel({"watch", "-json", "-count", "3", addr, "IED1LD0/LLN0.RP.urcbMeas01", "IED1LD0/LLN0.brcbEvents01"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Standard output is a pipe here, so no escape sequence may get into the JSON.
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  std::vector<std::string> lines;
  // The view points into r.out, so r must not be reassigned before the loop ends; the lines are
  // copies. For "a\nb\n" it yields "a" and "b" and stops on the empty rest, while a last line
  // without its newline fails the check.
  for (std::string_view rest = r.out; !rest.empty();) {
    size_t nl = rest.find('\n');
    ASSERT_NE(nl, std::string_view::npos) << "unterminated line: " << rest;
    lines.emplace_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  ASSERT_EQ(lines.size(), 3u) << r.out;
  for (const auto& line : lines) {
    json j = json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line;
    // Reports of the two blocks may come in any order, so each line may belong to either.
    EXPECT_TRUE(j["rcb"] == "IED1LD0/LLN0.RP.urcbMeas01" || j["rcb"] == "IED1LD0/LLN0.BR.brcbEvents01") << line;
    ASSERT_FALSE(j["entries"].empty()) << line;
    EXPECT_TRUE(j["entries"][0]["ref"].is_string()) << line;
    EXPECT_TRUE(j["time_of_entry"].is_string()) << line;
  }
  // The blocks were disabled on the way out.
  r = ostrel({"read", "-json", addr, "IED1LD0/LLN0.urcbMeas01.RptEna@RP", "IED1LD0/LLN0.brcbEvents01.RptEna@BR"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(doc(r)["values"][0]["value"]["value"], false);
  EXPECT_EQ(doc(r)["values"][1]["value"]["value"], false);

  r = ostrel({"watch", addr});
  EXPECT_EQ(r.status, 2);
}

TEST_F(OstrelCLI, WatchEndsOnInterruptOrAfterItsTimeAndDisablesTheBlock) {
  // Until interrupted: SIGINT ends it with status 0, and the block is
  // disabled on the way out.
  ChildProcess watch(kOstrel, {"watch", addr, "IED1LD0/LLN0.urcbState01"});
  // The first report proves that the block is enabled, so the read of RptEna below cannot come too
  // early.
  ASSERT_TRUE(watch.WaitForLog("IED1LD0/LLN0.RP.urcbState01 ")) << watch.Log();  // the GI report
  auto ena = ostrel({"read", "-json", addr, "IED1LD0/LLN0.urcbState01.RptEna@RP"});
  ASSERT_EQ(ena.status, 0) << ena.err;
  EXPECT_EQ(doc(ena)["values"][0]["value"]["value"], true);
  watch.Signal(SIGINT);
  // Empty if the process is still running when the time is up, hence the check before the status
  // is used.
  auto status = watch.Wait(testing::kSanitized ? 60s : 10s);
  ASSERT_TRUE(status.has_value()) << "watch did not end on SIGINT";
  EXPECT_EQ(*status, 0) << watch.Log();
  ena = ostrel({"read", "-json", addr, "IED1LD0/LLN0.urcbState01.RptEna@RP"});
  EXPECT_EQ(doc(ena)["values"][0]["value"]["value"], false);

  // -for ends it after that time, whatever came.
  auto r = ostrel({"watch", "-json", "-for", "300ms", "-gi=false", addr, "IED1LD0/LLN0.urcbState01"});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(OstrelCLI, DatasetsSettingGroupsFilesAndLogs) {
  auto r = ostrel({"dataset", "-json", addr});
  ASSERT_EQ(r.status, 0) << r.err;
  json sets = doc(r)["datasets"];
  // Looked up by reference, so the test does not depend on the order of the datasets.
  auto meas = std::find_if(sets.begin(), sets.end(), [](const json& s) { return s["ref"] == "IED1LD0/LLN0.Measurements"; });
  ASSERT_NE(meas, sets.end()) << sets;
  ASSERT_FALSE((*meas)["members"].empty());
  EXPECT_EQ((*meas)["members"][0]["fc"], "MX");
  EXPECT_EQ((*meas)["members"][0]["value"]["type"], "structure");

  r = ostrel({"sg", "-json", addr});
  ASSERT_EQ(r.status, 0) << r.err;
  json sg = doc(r)["sgcbs"];
  ASSERT_EQ(sg.size(), 1u) << sg;
  EXPECT_EQ(sg[0]["ref"], "IED1PROT/LLN0.SP.SGCB");
  EXPECT_EQ(sg[0]["num_of_sg"], 2);
  // No reference is given: the model has a single SGCB, and the answer shows that it was the one
  // changed.
  r = ostrel({"sg", "-json", addr, "-activate", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(doc(r)["sgcbs"][0]["act_sg"], 2);
  // The block has 2 groups, so 7 is out of range; the refusal is a data-access error, with status
  // 1.
  r = ostrel({"sg", "-json", addr, "IED1PROT/LLN0.SP.SGCB", "-activate", "7"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(doc(r)["error"]["data_access_error"], "object-value-invalid");

  r = ostrel({"files", "-json", addr});
  ASSERT_EQ(r.status, 0) << r.err;
  json files = doc(r)["files"];
  // Exactly one: downloads go to a directory of their own below, so they never appear in this
  // listing.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["name"], "report.txt");
  EXPECT_EQ(files[0]["size"], 15);
  EXPECT_TRUE(files[0]["modified"].is_string());

  const std::string into = testing::TempDir();
  // The last argument is an existing directory, so the file is saved in it under its remote name.
  r = ostrel({"get", "-json", addr, "report.txt", into});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(doc(r)["bytes"], 15);
  EXPECT_EQ(testing::ReadFileText(into + "/report.txt"), "fault record 1\n");
  // The device's name replaces nothing: the next free name is taken.
  r = ostrel({"get", "-json", addr, "report.txt", into});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(doc(r)["local"], into + "/report (1).txt");
  EXPECT_EQ(testing::ReadFileText(into + "/report (1).txt"), "fault record 1\n");
  // A LOCAL file named on the command line is the user's choice.
  std::ofstream(into + "/mine.txt") << "old";
  r = ostrel({"get", addr, "report.txt", into + "/mine.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testing::ReadFileText(into + "/mine.txt"), "fault record 1\n");
  // The limit of -max-download: the device's file is larger.
  r = ostrel({"get", "-max-download", "10", addr, "report.txt", "-"});
  EXPECT_EQ(r.status, 1);
  // The file has 15 bytes and the limit is 10. Nothing may have been written to standard output by
  // then, not even the first 10 bytes.
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("client: file report.txt is larger than the limit of 10 bytes"), std::string::npos) << r.err;
  EXPECT_EQ(ostrel({"get", "-max-download", "lots", addr, "report.txt", "-"}).status, 2);
  r = ostrel({"get", addr, "report.txt", "-"});
  ASSERT_EQ(r.status, 0) << r.err;
  // With "-" standard output carries the bytes of the file and nothing else, so it can be piped.
  EXPECT_EQ(r.out, "fault record 1\n");
  // A remote name without a usable base name is not saved (a dotfile
  // neither); a missing file is the device's refusal.
  EXPECT_EQ(ostrel({"get", addr, "logs/..", into}).status, 2);
  EXPECT_EQ(ostrel({"get", addr, ".profile", into}).status, 2);
  EXPECT_EQ(ostrel({"get", addr, "missing.txt", into}).status, 1);
  std::filesystem::remove_all(into);

  // The exit status and the document agree, whether or not the device
  // keeps a journal for the log.
  r = ostrel({"log", "-json", addr, "IED1LD0/LLN0.LG.EventLog", "-from", "2024-01-01T00:00:00Z", "-to", "now"});
  json j = doc(r);
  if (r.status == 0) {
    EXPECT_TRUE(j["entries"].is_array()) << j;
  } else {
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(j["error"].contains("service_error")) << j;
  }
  // "now" is accepted as a time, but other words are not, and that is a usage error.
  EXPECT_EQ(ostrel({"log", addr, "IED1LD0/LLN0.LG.EventLog", "-from", "yesterday"}).status, 2);
}

// The test script of the README, run as it stands against the server.
TEST_F(OstrelCLI, TheReadmeScriptPasses) {
  if (!std::filesystem::exists("/usr/bin/jq")) GTEST_SKIP() << "jq is missing (scripts/setup.sh installs it)";
  const std::string readme = testing::ReadFileText(kSource + "/README.md");
  // The marker picks the right block, since the README may hold other shell blocks before it.
  const size_t marker = readme.find("<!-- readme-script -->");
  ASSERT_NE(marker, std::string::npos);
  const size_t start = readme.find("```sh\n", marker);
  ASSERT_NE(start, std::string::npos);
  const size_t end = readme.find("```", start + 6);
  ASSERT_NE(end, std::string::npos);
  // The opening fence with its newline is 6 characters long. With start at 100 and end at 250, the
  // script begins at 106 and is 144 characters long.
  const std::string script = readme.substr(start + 6, end - start - 6);
  // With these options a failing command, a failing stage of a pipe or an unset variable ends the
  // script with a nonzero status. The build directory comes first in PATH, so the script runs the
  // ostrel under test.
  auto r = testing::RunProgram("/bin/bash", {"-euo", "pipefail", "-c", script}, testing::kSanitized ? 120s : 30s,
                               {"ADDR=" + addr, "PATH=" + std::string(OSTREL_BINARY_DIR) + ":/usr/bin:/bin"});
  EXPECT_EQ(r.status, 0) << script << "\nstdout:\n" << r.out << "\nstderr:\n" << r.err;
  // jq -c prints one line per report.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 5) << r.out;
}

TEST(OstrelCLIErrors, UsageAndConnectionFailures) {
  // A port that was free a moment ago, so a connection to it is refused.
  const std::string nobody = "127.0.0.1:" + std::to_string(testing::FreePort());
  auto r = ostrel({"read", "-json", nobody, "IED1LD0/GGIO1.AnIn1.mag.f@MX"});
  EXPECT_EQ(r.status, 3);
  json e = doc(r)["error"];
  EXPECT_FALSE(e["layer"].get<std::string>().empty()) << e;
  EXPECT_NE(e["message"].get<std::string>().find("connect " + nobody), std::string::npos) << e;
  // One line on standard error.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;

  // Nothing listens on that port, so a command that tried to connect would end with 3. Status 2
  // therefore also shows that the arguments are checked before the connection is made.
  const std::vector<std::vector<std::string>> usage = {
      {"read"},
      {"read", nobody},
      {"read", "-bogus", nobody, "X/Y.Z"},
      {"read", nobody, "not a reference"},
      {"read", "-timeout", "5", nobody, "X/Y.Z"},
      {"ls", nobody, "-fc", "QQ"},
      {"identify", nobody, "extra"},
      {"scl", "frobnicate", "x.scd"},
      {"frobnicate", nobody},
  };
  for (const auto& args : usage) {
    r = ostrel(args);
    // The first row has a single argument, hence the test of the size before args[1] is used.
    EXPECT_EQ(r.status, 2) << args[0] << " " << (args.size() > 1 ? args[1] : "") << ": " << r.err;
  }
}

TEST(OstrelCLIErrors, PasswordFromTheFlagAFileOrTheEnvironment) {
  auto m = scl::LoadModel(kSource + "/testdata/simpleIO_direct_control.cid");
  ASSERT_TRUE(m) << m.error().Text();
  auto srv = server::New(std::shared_ptr<model::Model>(std::move(*m)), {.log = log::Logger(log::Discard()), .password = "s3cret"});
  // Port 0 lets the system choose, and the socket listens before the first client starts, so no
  // polling is needed here.
  auto ln = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln) << ln.error().Text();
  const std::string addr = "127.0.0.1:" + std::to_string((*ln)->Port());
  // Serve blocks, so it runs on a thread of its own. The future's destructor waits for that
  // thread: leaving the test before Close, for instance through an ASSERT in between, would hang
  // there.
  auto serving = std::async(std::launch::async, [&] { return srv->Serve(**ln); });

  const std::string dir = testing::TempDir();
  // The file ends with a newline that is not part of the password; the case with this file passes
  // only if it is dropped.
  std::ofstream(dir + "/pass") << "s3cret\n";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
  };
  // A missing or wrong password fails while connecting (3), whereas a password file that cannot be
  // read is wrong usage (2).
  const Case cases[] = {
      {{"identify", addr}, {}, 3},
      {{"identify", addr, "-password", "s3cret"}, {}, 0},
      {{"identify", addr, "-password-file", dir + "/pass"}, {}, 0},
      {{"identify", addr}, {"OSTREL_PASSWORD=s3cret"}, 0},
      {{"identify", addr}, {"OSTREL_PASSWORD=wrong"}, 3},
      // The flag wins over the environment.
      {{"identify", addr, "--password=s3cret"}, {"OSTREL_PASSWORD=wrong"}, 0},
      {{"identify", addr, "-password-file", dir + "/missing"}, {}, 2},
  };
  for (const auto& c : cases) {
    auto r = ostrel(c.args, c.env);
    EXPECT_EQ(r.status, c.status) << c.args.back() << (c.env.empty() ? "" : " " + c.env[0]) << ": " << r.err;
  }
  (void)srv->Close();
  EXPECT_TRUE(serving.wait_for(10s) == std::future_status::ready);
  std::filesystem::remove_all(dir);
}

TEST(OstrelCLIErrors, TLSVerifiesTheServerAgainstTheGivenCA) {
  const std::string dir = testing::TempDir();
  std::ofstream(dir + "/cert.pem") << testing::kCertPEM;
  std::ofstream(dir + "/key.pem") << testing::kKeyPEM;
  const std::string addr = "127.0.0.1:" + std::to_string(testing::FreePort());
  // The same certificate file is given to the server here and to the client as its CA below.
  ChildProcess srv(kOstreld, {"-addr", addr, "-tls-cert", dir + "/cert.pem", "-tls-key", dir + "/key.pem"});
  ASSERT_TRUE(srv.WaitForLog("msg=serving")) << srv.Log();
  // Until it listens: a plain connection attempt is answered (and fails) then.
  ProgramResult r;
  // The result of the polling is not used: r keeps the last attempt, so the check below can show
  // why it failed.
  testing::PollUntil(
      [&] {
        r = ostrel({"identify", "-json", "-tls", "-ca", dir + "/cert.pem", addr});
        return r.status == 0;
      },
      20s, 25ms);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(doc(r)["model"], "IED1");
  // The system's trust store does not know the certificate.
  r = ostrel({"identify", "-json", "-tls", addr});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(doc(r)["error"]["layer"], "tls") << r.out;
  srv.Signal(SIGTERM);
  // Wait gives an optional, so this fails both on a nonzero status and on a server that is still
  // running after 10s.
  EXPECT_EQ(srv.Wait(10s), 0);
  std::filesystem::remove_all(dir);
}

// These commands work on files alone; no server is started and no address is given.
TEST(OstrelCLIErrors, SclCheckAndIeds) {
  auto r = ostrel({"scl", "check", "-json", kSource + "/testdata/simpleIO_direct_control.cid"});
  ASSERT_EQ(r.status, 0) << r.err;
  json j = doc(r);
  EXPECT_EQ(j["ok"], true);
  ASSERT_EQ(j["ieds"].size(), 1u);
  EXPECT_EQ(j["ieds"][0]["name"], "IED1");
  EXPECT_EQ(j["ieds"][0]["devices"], 2);
  EXPECT_EQ(j["ieds"][0]["setting_group_controls"], 1);

  // A model that does not build, and a document that does not parse: the
  // parser's error names the line.
  r = ostrel({"scl", "check", "-json", kSource + "/testdata/scl/bad_dai.icd"});
  EXPECT_EQ(r.status, 1);
  j = doc(r);
  EXPECT_EQ(j["ok"], false);
  ASSERT_EQ(j["errors"].size(), 1u);
  EXPECT_EQ(j["errors"][0]["layer"], "scl");
  EXPECT_EQ(j["errors"][0]["ied"], "BAD");
  // Here the line is a field of its own; for the document that does not parse it is only looked
  // for in the message text.
  EXPECT_EQ(j["errors"][0]["line"], 18);
  r = ostrel({"scl", "check", "-json", kSource + "/testdata/scl/bad_encoding_latin1.scd"});
  EXPECT_EQ(r.status, 1);
  j = doc(r);
  ASSERT_EQ(j["errors"].size(), 1u);
  EXPECT_TRUE(std::regex_search(j["errors"][0]["message"].get<std::string>(), std::regex("line [0-9]+"))) << j;

  r = ostrel({"scl", "ieds", "-json", kSource + "/testdata/scl/multi_ied.scd"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(doc(r)["ieds"].size(), 3u);
}

// The flags a program's -h lists ("  -name ..." lines).
std::set<std::string> helpFlags(const std::string& help) {
  std::set<std::string> out;
  // Exactly two spaces before the dash, so a flag mentioned in a more deeply indented description
  // is not counted. "  -max-download SIZE" gives "max-download".
  std::regex flag("^  -([a-z][a-z-]*)");
  std::istringstream in(help);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, flag)) out.insert(m[1]);
  }
  return out;
}

// A flag as the manual page writes it (roff: "\-" for every dash).
std::string roffFlag(const std::string& name) {
  std::string out = "\\-";
  // "max-download" becomes "\-max\-download", as the page search needs it.
  for (char c : name) out += c == '-' ? std::string("\\-") : std::string(1, c);
  return out;
}

TEST(Programs, AnswerVersionAndTheirManualPagesListEveryFlag) {
  for (const std::string& prog : {std::string("ostrel"), std::string("ostreld")}) {
    auto r = testing::RunProgram(std::string(OSTREL_BINARY_DIR) + "/" + prog, {"--version"});
    ASSERT_EQ(r.status, 0) << prog << ": " << r.err;
    // The whole output has to match, so a further line fails. "ostrel 1.2.3" and "ostrel 1.2.3
    // (git 0a1b2c-dirty)" both pass.
    EXPECT_TRUE(std::regex_match(r.out, std::regex(prog + " [0-9]+\\.[0-9]+\\.[0-9]+( \\(git [0-9a-f]+(-dirty)?\\))?\n")))
        << r.out;
  }

  std::map<std::string, std::set<std::string>> flags;
  auto help = testing::RunProgram(kOstreld, {"-h"});
  ASSERT_EQ(help.status, 0);
  flags["ostreld"] = helpFlags(help.out);
  // This reuses help, and the search for commands below reads it again, so the client's help has
  // to be the one fetched last.
  help = testing::RunProgram(kOstrel, {"--help"});
  ASSERT_EQ(help.status, 0);
  flags["ostrel"] = helpFlags(help.out);
  // Every command the explorer's help lists, and each command's own flags.
  std::regex command("^  ([a-z]+) +[A-Za-z-]");
  std::istringstream in(help.out);
  std::vector<std::string> commands;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, command)) commands.push_back(m[1]);
  }
  // A new command needs this number raised; a pattern that no longer fits the help text fails here
  // too, instead of leaving commands unchecked.
  ASSERT_EQ(commands.size(), 13u) << help.out;
  for (const auto& c : commands) {
    auto r = ostrel({c, "-h"});
    ASSERT_EQ(r.status, 0) << c;
    auto f = helpFlags(r.out);
    EXPECT_TRUE(f.contains("json")) << c;
    // Flags of the commands join the general ones, because one manual page covers them all.
    flags["ostrel"].insert(f.begin(), f.end());
  }
  EXPECT_TRUE(flags["ostrel"].contains("timeout") && flags["ostrel"].contains("activate"));

  for (const auto& [prog, names] : flags) {
    const std::string page = testing::ReadFileText(kSource + "/packaging/" + prog + ".1");
    ASSERT_FALSE(page.empty()) << prog;
    for (const auto& n : names) EXPECT_NE(page.find(roffFlag(n)), std::string::npos) << prog << ".1 lacks -" << n;
    if (prog == "ostrel") {
      // The space after the name ends it, so a longer command that starts with the same letters
      // does not count.
      for (const auto& c : commands) EXPECT_NE(page.find(".BI \"" + c + " "), std::string::npos) << "ostrel.1 lacks " << c;
    }
  }
}

}  // namespace
}  // namespace ostrel
