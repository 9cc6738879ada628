/*
 * Follows a page's call through the bridge: the message and its call site are checked for
 * permission first, then for a usable id, command and arguments, and only then handed to the
 * dispatcher with a reply that leads back to the page's sink. A recording dispatcher stands in for
 * the command bodies and mistreats the reply on request, while a small collector keeps the
 * envelopes for comparison with exact JSON text. The serialisers of outcomes and the frame key
 * check are tested on their own. The last test closes the loop by feeding envelopes made here to
 * the injected script under node.
 */
#include "hv/shell/bridge.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "embedded_context.hpp"
#include "test_support.hpp"

namespace hv::shell {
namespace {

constexpr std::string_view kPage = "halvorium://localhost/index.html";

// Records the calls it is given; answers them as told.
class RecordingDispatcher final : public CommandDispatcher {
 public:
  // What is done with the reply: answer it, let it go unanswered, answer it twice, or answer it
  // from another thread.
  enum class Mode { ok, drop, twice, other_thread };
  explicit RecordingDispatcher(Mode mode) : m_mode(mode) {}
  void dispatch_command(CommandCall call, Reply reply) override {
    // Stored as a copy, so `call` is still whole when its arguments are echoed below.
    calls.push_back(call);
    switch (m_mode) {
      case Mode::ok:
        // The arguments are pasted in as raw JSON, so the echo shows exactly what text the bridge
        // passed on.
        reply.answer(CommandOutcome::ok("{\"echo\":" + call.args_json + "}"));
        break;
      case Mode::drop:
        break;  // the reply goes out of scope unanswered
      case Mode::twice:
        reply.answer(CommandOutcome::ok("1"));
        // This second answer must be dropped; the test expects a single envelope with the value 1.
        reply.answer(CommandOutcome::ok("2"));
        break;
      case Mode::other_thread:
        // The thread is joined before the call returns, so the answer is in by then and the test
        // can read the envelopes without a lock.
        std::thread([r = std::move(reply)]() mutable {
          r.answer(CommandOutcome::ok("true"));
        }).join();
        break;
    }
  }
  std::vector<CommandCall> calls;

 private:
  Mode m_mode;
};

struct Answers {
  std::vector<std::string> envelopes;
  // The sink keeps a pointer to this object, which therefore has to outlive every reply made from
  // it.
  Reply::Sink sink() {
    return [this](std::string e) { envelopes.push_back(std::move(e)); };
  }
};

// The id is a double, the way a script's number arrives, so the tests can also send ids that are
// no valid integer, such as 1.5 or 1e300.
BridgeMessage message(double id, std::string command,
                      BridgeMessage::Args args = BridgeMessage::Args::missing,
                      std::string json = {}) {
  return {id, std::move(command), args, std::move(json)};
}

// The call site from which the commands are allowed. The refusal table changes the labels, or the
// flag together with the address, and "unlock" is then refused.
const CallSite kMain{"main", "main", true, kPage};

TEST(ShellBridge, AllowedCallsReachTheDispatcherOnce) {
  auto dispatcher = std::make_shared<RecordingDispatcher>(RecordingDispatcher::Mode::ok);
  const Bridge bridge(test::context().authority, dispatcher);
  Answers answers;
  bridge.handle(message(3, "unlock", BridgeMessage::Args::object, "{\"username\":\"a\"}"), kMain,
                answers.sink());
  bridge.handle(message(4, "lock"), kMain, answers.sink());
  ASSERT_EQ(dispatcher->calls.size(), 2u);
  EXPECT_EQ(dispatcher->calls[0].command, "unlock");
  EXPECT_EQ(dispatcher->calls[0].window_label, "main");
  EXPECT_EQ(dispatcher->calls[1].args_json, "{}") << "missing arguments are an empty object";
  // Each envelope carries the id of its own message, in the order of the calls.
  EXPECT_EQ(
      answers.envelopes,
      (std::vector<std::string>{"{\"id\":3,\"ok\":true,\"value\":{\"echo\":{\"username\":\"a\"}}}",
                                "{\"id\":4,\"ok\":true,\"value\":{\"echo\":{}}}"}));
}

TEST(ShellBridge, RefusedAndMalformedCallsNeverReachTheDispatcher) {
  auto dispatcher = std::make_shared<RecordingDispatcher>(RecordingDispatcher::Mode::ok);
  const Bridge bridge(test::context().authority, dispatcher);
  struct Case {
    BridgeMessage message;
    CallSite site;
    std::string envelope;
  };
  const std::string invalid = "\"Invalid bridge message\"";
  // A missing, negative, fractional or huge id is answered as id 0. A usable id comes back even
  // when the rest of the message is bad, as in the case with id 7 and no command. A refused name
  // is quoted as JSON, so a quote or line break in it cannot break the envelope.
  const Case cases[] = {
      {message(1, "unlocks"), kMain,
       "{\"id\":1,\"ok\":false,\"error\":\"Command unlocks not allowed by ACL\"}"},
      {message(2, "unlock"),
       {"other", "other", true, kPage},
       "{\"id\":2,\"ok\":false,\"error\":\"Command unlock not allowed by ACL\"}"},
      {message(3, "unlock"),
       {"main", "main", false, "https://example.com/"},
       "{\"id\":3,\"ok\":false,\"error\":\"Command unlock not allowed by ACL\"}"},
      {message(4, "a\"b\n"), kMain,
       "{\"id\":4,\"ok\":false,\"error\":\"Command a\\\"b\\n not allowed by ACL\"}"},
      // The permission check comes before the arguments are looked at.
      {message(5, "nope", BridgeMessage::Args::invalid), kMain,
       "{\"id\":5,\"ok\":false,\"error\":\"Command nope not allowed by ACL\"}"},
      {message(6, "unlock", BridgeMessage::Args::object, "\"2026-01-01T00:00:00.000Z\""), kMain,
       "{\"id\":6,\"ok\":false,\"error\":" + invalid + "}"},
      {message(6, "unlock", BridgeMessage::Args::object, ""), kMain,
       "{\"id\":6,\"ok\":false,\"error\":" + invalid + "}"},
      {message(6, "unlock", BridgeMessage::Args::invalid), kMain,
       "{\"id\":6,\"ok\":false,\"error\":" + invalid + "}"},
      {{std::nullopt, "unlock", BridgeMessage::Args::missing, {}},
       kMain,
       "{\"id\":0,\"ok\":false,\"error\":" + invalid + "}"},
      {{7, std::nullopt, BridgeMessage::Args::missing, {}},
       kMain,
       "{\"id\":7,\"ok\":false,\"error\":" + invalid + "}"},
      {message(-1, "unlock"), kMain, "{\"id\":0,\"ok\":false,\"error\":" + invalid + "}"},
      {message(1.5, "unlock"), kMain, "{\"id\":0,\"ok\":false,\"error\":" + invalid + "}"},
      {message(1e300, "unlock"), kMain, "{\"id\":0,\"ok\":false,\"error\":" + invalid + "}"},
  };
  for (const Case& c : cases) {
    Answers answers;
    bridge.handle(c.message, c.site, answers.sink());
    ASSERT_EQ(answers.envelopes.size(), 1u);
    EXPECT_EQ(answers.envelopes[0], c.envelope);
  }
  // One dispatcher serves the whole table, so this covers every case at once.
  EXPECT_TRUE(dispatcher->calls.empty());
}

TEST(ShellBridge, EveryCallIsAnsweredExactlyOnce) {
  struct Case {
    RecordingDispatcher::Mode mode;
    std::string envelope;
  };
  // A dropped reply still has to reach the page, as the `internal` error; otherwise the page would
  // wait for good.
  const Case cases[] = {
      {RecordingDispatcher::Mode::drop,
       "{\"id\":9,\"ok\":false,\"error\":{\"code\":\"internal\",\"field\":null,\"reason\":null,"
       "\"retryAfterSecs\":null}}"},
      {RecordingDispatcher::Mode::twice, "{\"id\":9,\"ok\":true,\"value\":1}"},
      {RecordingDispatcher::Mode::other_thread, "{\"id\":9,\"ok\":true,\"value\":true}"},
  };
  for (const Case& c : cases) {
    const Bridge bridge(test::context().authority, std::make_shared<RecordingDispatcher>(c.mode));
    Answers answers;
    bridge.handle(message(9, "touch"), kMain, answers.sink());
    // The whole list is compared, so an extra envelope fails the test just as a missing one does.
    EXPECT_EQ(answers.envelopes, std::vector<std::string>{c.envelope});
  }
}

TEST(ShellBridge, WithoutCommandBodiesAllowedNamesAreNotFound) {
  // Without a dispatcher the answer is "not found" rather than "not allowed by ACL", which shows
  // that each name did pass the permission check.
  const Bridge bridge(test::context().authority, nullptr);
  for (const std::string_view command : test::kCommands) {
    Answers answers;
    bridge.handle(message(1, std::string(command)), kMain, answers.sink());
    EXPECT_EQ(answers.envelopes,
              std::vector<std::string>{"{\"id\":1,\"ok\":false,\"error\":\"Command " +
                                       std::string(command) + " not found\"}"});
  }
}

TEST(ShellBridge, CommandErrorObjectsCarryAllFourKeys) {
  // The values are given in the order code, field, reason, seconds. The next check leaves three of
  // them out, and their keys stay in the text as null.
  EXPECT_EQ(serialize_command_error({"throttled", "passphrase", "too many", 30}),
            "{\"code\":\"throttled\",\"field\":\"passphrase\",\"reason\":\"too "
            "many\",\"retryAfterSecs\":30}");
  EXPECT_EQ(CommandOutcome::error({"locked", {}, {}, {}}).envelope(2),
            "{\"id\":2,\"ok\":false,\"error\":{\"code\":\"locked\",\"field\":null,\"reason\":null,"
            "\"retryAfterSecs\":null}}");
  EXPECT_EQ(json_quote("\x01\t\\"), "\"\\u0001\\t\\\\\"");
  // Every text in a reply is escaped the way the JSON writer escapes it.
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\0\x1f", 2), "\"\\u0000\\u001f\""},
      {"\"\\/", "\"\\\"\\\\/\""},
      {"\xd0\x9f\xd1\x80\xd0\xb8 \x7f", "\"\xd0\x9f\xd1\x80\xd0\xb8 \x7f\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_quote(c.text), c.quoted);
    // A message becomes a bare JSON string, whereas an error with a code becomes an object; a page
    // can tell the two apart by type.
    EXPECT_EQ(CommandOutcome::message(c.text).envelope(1),
              "{\"id\":1,\"ok\":false,\"error\":" + c.quoted + "}");
    EXPECT_EQ(CommandOutcome::error({"invalid", c.text, c.text, {}}).envelope(1),
              "{\"id\":1,\"ok\":false,\"error\":{\"code\":\"invalid\",\"field\":" + c.quoted +
                  ",\"reason\":" + c.quoted + ",\"retryAfterSecs\":null}}");
  }
  EXPECT_EQ(CommandOutcome::ok("").envelope(7), "{\"id\":7,\"ok\":true,\"value\":null}");
  // 9007199254740991 is 2^53 - 1, the end of the range in which a JavaScript number holds every
  // integer exactly. The id must be printed in full, with no exponent.
  EXPECT_EQ(CommandOutcome::ok("[1,{\"a\":null}]").envelope(9007199254740991),
            "{\"id\":9007199254740991,\"ok\":true,\"value\":[1,{\"a\":null}]}");
}

TEST(ShellBridge, OnlyTheViewsOwnFrameKeyMatches) {
  const std::string key = "5f0c8a1e9b7d4c3a2f1e0d9c8b7a6f5e";
  // Kept in a named string because the cases below hold only views of it.
  const std::string longer = key + "0";
  struct Case {
    std::string_view expected;
    std::string_view given;
    bool matches;
  };
  // The near misses are the first 31 of the 32 characters, the key with one more character, and a
  // key that differs in its last character only.
  for (const Case& c :
       {Case{key, key, true}, Case{key, "", false},
        Case{key, std::string_view(key).substr(0, 31), false}, Case{key, longer, false},
        Case{key, "5f0c8a1e9b7d4c3a2f1e0d9c8b7a6f5f", false}, Case{"", "", false}})
    EXPECT_EQ(is_frame_key(c.expected, c.given), c.matches)
        << "'" << c.expected << "' / '" << c.given << "'";
}

// The injected script, run by node over a stand-in message channel that answers with envelopes
// made by the bridge above.
TEST(ShellBridgeScript, PagesSeeAFrozenInvokeAndAFrozenPrototype) {
  // The path of node is fixed when the tests are built.
  const std::string node = HV_NODE;
  if (node.empty()) GTEST_SKIP() << "node is not installed";
  const Bridge bridge(test::context().authority,
                      std::make_shared<RecordingDispatcher>(RecordingDispatcher::Mode::ok));
  // Envelopes made here all carry id 1, though the script numbers its calls 1 to 5. That works
  // because each `postMessage` promise brings its own reply, so the script need not match ids.
  const auto envelope = [&](std::string command, BridgeMessage::Args args, std::string json) {
    Answers answers;
    bridge.handle(message(1, std::move(command), args, std::move(json)), kMain, answers.sink());
    return answers.envelopes.at(0);
  };
  const std::string ok = envelope("touch", BridgeMessage::Args::object, "{\"a\":1}");
  const std::string refused = envelope("nope", BridgeMessage::Args::missing, "");
  // Built directly, because the dispatcher in `ok` mode cannot produce an error object.
  const std::string error = CommandOutcome::error({"locked", {}, {}, {}}).envelope(1);

  const std::string harness = R"JS(
globalThis.window = globalThis;
const sent = [];
const replies = { touch: OK, nope: REFUSED, lock: ERROR, broken: "not json" };
window.webkit = { messageHandlers: { halvorium: { postMessage(m) {
  sent.push(m);
  if (m.command === "clone") throw new Error("DataCloneError");
  return Promise.resolve(replies[m.command]);
} } } };
)JS" + bridge_script(kBridgeHandler, "0123456789abcdef0123456789abcdef", true) +
                              R"JS(
const out = [];
const api = window.__HALVORIUM__;
const show = (p) => p.then((v) => "resolved " + JSON.stringify(v), (e) => "rejected " + JSON.stringify(e));
(async () => {
  out.push(await show(api.invoke("touch", { a: 1 })));
  out.push(await show(api.invoke("nope")));
  out.push(await show(api.invoke("lock", {})));
  out.push(await show(api.invoke("broken")));
  out.push(await show(api.invoke("clone", {})));
  out.push("frozen " + Object.isFrozen(api) + " " + Object.isFrozen(Object.prototype));
  try { window.__HALVORIUM__ = null; } catch (e) { out.push("reassign throws"); }
  out.push("same " + (window.__HALVORIUM__ === api));
  try { api.invoke = null; } catch (e) { out.push("replace throws"); }
  try { Object.prototype.polluted = 1; } catch (e) { out.push("prototype throws"); }
  out.push("polluted " + ({}).polluted);
  out.push("ids " + sent.map((m) => m.id).join(","));
  out.push("args " + JSON.stringify(sent[1]));
  // The key is in no global and in no function's source text.
  const texts = [api.invoke.toString(), Object.getOwnPropertyNames(window).join(" ")];
  out.push("key hidden " + texts.every((t) => !t.includes("0123456789abcdef")));
  console.log(out.join("\n"));
})();
)JS";
  std::string script = harness;
  const auto put = [&](const std::string& key, const std::string& value) {
    // Only the first match is replaced, which is the entry in `replies`. Quoting the envelope
    // turns it into a string literal of the script.
    script.replace(script.find(key), key.size(), json_quote(value));
  };
  put("OK", ok);
  put("REFUSED", refused);
  put("ERROR", error);
  // The process id keeps test runs going on at the same time from writing to one file.
  const std::string path =
      ::testing::TempDir() + "hv-shell-bridge-" + std::to_string(::getpid()) + ".js";
  // The directive has to be the first statement. Only in strict mode does a write to a frozen
  // object throw, and the "throws" lines expected below depend on it. The temporary stream is
  // closed at the end of this statement, so the file is complete before node starts.
  std::ofstream(path) << "\"use strict\";\n" << script;
  // Error output is merged into the pipe, so a script failure shows up in the test's message.
  FILE* pipe = ::popen((node + " " + path + " 2>&1").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) output += buf;
  EXPECT_EQ(::pclose(pipe), 0) << output;
  std::remove(path.c_str());
  // Text that does not parse is rejected as a malformed reply, and an exception from the channel
  // as an invalid message. The second message was sent without arguments, so its JSON has no key
  // for them.
  EXPECT_EQ(
      output,
      "resolved {\"echo\":{\"a\":1}}\n"
      "rejected \"Command nope not allowed by ACL\"\n"
      "rejected {\"code\":\"locked\",\"field\":null,\"reason\":null,\"retryAfterSecs\":null}\n"
      "rejected \"Malformed reply\"\n"
      "rejected \"Invalid bridge message\"\n"
      "frozen true true\n"
      "reassign throws\n"
      "same true\n"
      "replace throws\n"
      "prototype throws\n"
      "polluted undefined\n"
      "ids 1,2,3,4,5\n"
      "args {\"id\":2,\"command\":\"nope\",\"frameKey\":\"0123456789abcdef0123456789abcdef\"}\n"
      "key hidden true\n");
}

}  // namespace
}  // namespace hv::shell
