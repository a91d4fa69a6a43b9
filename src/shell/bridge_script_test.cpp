// The bridge script runs in a bare JavaScriptCore context with a stand-in fetch, so its promise
// and event rules are checked without a window.

#include "src/shell/bridge_script.h"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <deque>
#include <string>

#include "src/shell/event_pump.h"

namespace velmora::shell {
namespace {

class BridgeScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = jsc_context_new();
    run(R"(var window = globalThis; var posted = []; var pending = []; var out = []; var sent = [];
           window.fetch = function (url, init) {
             sent.push([url, init.method]);
             posted.push(init.body);
             return new Promise((resolve, reject) => pending.push({
               resolve: (text) => resolve({text: () => Promise.resolve(text)}), reject}));
           };)");
    run(bridge_script("secret-1"));
  }
  void TearDown() override { g_object_unref(ctx_); }

  // Evaluates the script and answers the value as JSON text (microtasks run in between).
  std::string run(const std::string& script) {
    JSCValue* v = jsc_context_evaluate(ctx_, script.c_str(), -1);
    if (JSCException* e = jsc_context_get_exception(ctx_)) {
      ADD_FAILURE() << jsc_exception_get_message(e) << " in " << script;
      jsc_context_clear_exception(ctx_);
    }
    gchar* text = jsc_value_to_json(v, 0);
    std::string out = text != nullptr ? text : "undefined";
    g_free(text);
    g_object_unref(v);
    return out;
  }

  JSCContext* ctx_ = nullptr;
};

TEST_F(BridgeScriptTest, InvokePostsTheCallAndSettlesWithTheAnswer) {
  run("velmoraBridge.invoke('echo', {b: [1, 'ż'], a: null}).then((v) => out.push(['ok', v]), (e) => "
      "out.push(['err', e]));");
  EXPECT_EQ(
      run("posted[0]"),
      R"("{\"token\":\"secret-1\",\"kind\":\"invoke\",\"cmd\":\"echo\",\"args\":\"{\\\"b\\\":[1,\\\"ż\\\"],\\\"a\\\":null}\"}")");
  EXPECT_EQ(run("sent[0]"), R"(["/.bridge/call","POST"])");
  // The answer is JSON text; the page sees its keys in the order they were written.
  run(R"(pending[0].resolve('{"ok":true,"value":{"b":1,"a":2,"c":{"z":0,"y":1}}}'))");
  EXPECT_EQ(run("JSON.stringify(Object.keys(out[0][1])) + JSON.stringify(Object.keys(out[0][1].c))"),
            R"("[\"b\",\"a\",\"c\"][\"z\",\"y\"]")");

  // Rejections are plain texts, whatever the native side rejected with.
  run("velmoraBridge.invoke('fail').then((v) => out.push(['ok', v]), (e) => out.push(['err', typeof e, "
      "e]));");
  run(R"(pending[1].resolve('{"ok":false,"error":"Zadanie już działa"}'))");
  run("velmoraBridge.invoke('gone', {}).then((v) => out.push(['ok', v]), (e) => out.push(['err', typeof e, "
      "e]));");
  run("pending[2].reject(new Error('web process ended'))");
  EXPECT_EQ(run("out.slice(1)"),
            R"([["err","string","Zadanie już działa"],["err","string","web process ended"]])");
  // A call without arguments sends an empty object; arguments that cannot be written are refused at once.
  EXPECT_EQ(run("JSON.parse(posted[1]).args"), R"("{}")");
  run("const loop = {}; loop.self = loop; velmoraBridge.invoke('x', loop).catch((e) => out.push(['cyclic', "
      "typeof e]));");
  EXPECT_EQ(run("out[3]"), R"(["cyclic","string"])");
  EXPECT_EQ(run("posted.length"), "3");
  // An answer that is not JSON text is a rejection naming the command.
  run("velmoraBridge.invoke('torn').then((v) => out.push(['ok', v]), (e) => out.push(['err', e]));");
  run(R"(pending[3].resolve('{"ok":tr'))");
  EXPECT_EQ(run("out[4]"), R"(["err","invalid answer of command torn"])");
}

TEST_F(BridgeScriptTest, EventsReachTheirListenersUntilTheyUnlisten) {
  run(R"(var seen = [];
         var offA = velmoraBridge.listen('image-result', (p) => seen.push(['a', p]));
         velmoraBridge.listen('image-result', (p) => { throw new Error('a broken view'); });
         velmoraBridge.listen('history-changed', (p) => seen.push(['h', p]));)");
  std::deque<std::pair<std::string, std::string>> batch = {
      {"image-result", R"({"path":"/a.png","size":3})"}, {"history-changed", "12"}, {"other", "true"}};
  run(EventPump::batch_script(batch));
  EXPECT_EQ(run("seen"), R"([["a",{"path":"/a.png","size":3}],["h",12]])");
  run("offA()");
  run(EventPump::batch_script({{"image-result", "{}"}, {"history-changed", "\"x\\u2028y\""}}));
  EXPECT_EQ(run("seen.length"), "3");
  EXPECT_EQ(run("seen[2][1] === 'x\u2028y'"), "true");
}

TEST_F(BridgeScriptTest, ReadyIsPostedAndTheBridgeCannotBeReplaced) {
  run("velmoraBridge.ready()");
  EXPECT_EQ(run("JSON.parse(posted[0]).kind"), R"("ready")");
  run("window.velmoraBridge = null; try { velmoraBridge.invoke = null; } catch (e) {}");
  EXPECT_EQ(run("typeof window.velmoraBridge.invoke"), R"("function")");
  // A page's own fetch, set later, never carries the bridge's calls.
  run("window.fetch = () => { throw new Error('replaced'); }; velmoraBridge.ready()");
  EXPECT_EQ(run("posted.length"), "2");
  // A second injection into the same document leaves the first bridge in place.
  run(bridge_script("other"));
  run("velmoraBridge.ready()");
  EXPECT_EQ(run("JSON.parse(posted[2]).token"), R"("secret-1")");
}

}  // namespace
}  // namespace velmora::shell
