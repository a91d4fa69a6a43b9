#include "src/shell/bridge_script.h"

#include "src/shell/bridge_call.h"
#include "src/shell/js_text.h"

namespace velmora::shell {
namespace {

// window.velmoraBridge = {invoke, listen, ready}. invoke rejects with the error text as a string.
// Each call is a request of the program's own scheme whose body is the answer's JSON text, like
// events, so that objects keep the back end's key order and no script value crosses from the
// shell; events arrive through window.__velmoraEvents([[name, payloadJsonText], ...]).
constexpr std::string_view kScript = R"js((() => {
  'use strict';
  if (typeof window.fetch !== 'function' || window.velmoraBridge) return;
  const token = @TOKEN@;
  const send = window.fetch.bind(window);
  const post = (message) =>
    send(@PATH@, { method: 'POST', body: JSON.stringify(message), cache: 'no-store' }).then((response) =>
      response.text(),
    );
  const listeners = new Map();
  const bridge = Object.freeze({
    invoke(cmd, args) {
      let text;
      try {
        text = JSON.stringify(args === undefined ? {} : args);
      } catch (error) {
        return Promise.reject(String(error));
      }
      const name = String(cmd);
      return post({ token, kind: 'invoke', cmd: name, args: text === undefined ? '{}' : text }).then(
        (reply) => {
          let answer;
          try {
            answer = JSON.parse(reply);
          } catch (error) {
            return Promise.reject('invalid answer of command ' + name);
          }
          return answer && answer.ok ? answer.value : Promise.reject(answer ? String(answer.error) : 'no answer');
        },
        (error) => Promise.reject(String(error && error.message !== undefined ? error.message : error)),
      );
    },
    listen(event, handler) {
      const name = String(event);
      let set = listeners.get(name);
      if (!set) listeners.set(name, (set = new Set()));
      const entry = (payload) => handler(payload);
      set.add(entry);
      return () => {
        set.delete(entry);
      };
    },
    ready() {
      post({ token, kind: 'ready' }).catch(() => {});
    },
  });
  Object.defineProperty(window, 'velmoraBridge', { value: bridge, enumerable: true });
  Object.defineProperty(window, '__velmoraEvents', {
    value: (batch) => {
      for (const [name, text] of batch) {
        const set = listeners.get(name);
        if (!set || set.size === 0) continue;
        let payload;
        try {
          payload = JSON.parse(text);
        } catch (error) {
          console.error('velmora: unreadable event payload', name, error);
          continue;
        }
        for (const handler of [...set]) {
          try {
            handler(payload);
          } catch (error) {
            console.error(error);
          }
        }
      }
    },
  });
})();
)js";

}  // namespace

std::string bridge_script(std::string_view token) {
  std::string out(kScript);
  auto at = out.find("@TOKEN@");
  out.replace(at, 7, js_string_literal(token));
  at = out.find("@PATH@");
  out.replace(at, 6, js_string_literal(kBridgePath));
  return out;
}

}  // namespace velmora::shell
