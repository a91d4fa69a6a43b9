// A scripted desktop bridge, injected before the page's scripts. Answers come from a plain table:
// cmd → {value} | {reject} | {events: [[name, payload], …], value, delay}; every call is recorded
// in window.__bridge.calls.
export function install_bridge(script) {
  const listeners = new Map();
  const calls = [];
  let readyCount = 0;
  const emit = (name, payload) => {
    for (const handler of listeners.get(name) ?? []) handler(payload);
  };
  const pick = (cmd, args) => {
    const entry = script[cmd];
    if (entry === undefined) return { value: null };
    if (Array.isArray(entry.byKey)) {
      const match = entry.byKey.find(([key]) => key === args.key);
      return match ? match[1] : { value: null };
    }
    return entry;
  };
  window.velmoraBridge = {
    invoke(cmd, args) {
      calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? {})) });
      const answer = pick(cmd, args ?? {});
      return new Promise((resolve, reject) => {
        setTimeout(() => {
          for (const [name, payload] of answer.events ?? []) emit(name, payload);
          if ('reject' in answer) reject(answer.reject);
          else resolve(answer.value ?? null);
        }, answer.delay ?? 0);
      });
    },
    listen(name, handler) {
      const set = listeners.get(name) ?? new Set();
      set.add(handler);
      listeners.set(name, set);
      return () => set.delete(handler);
    },
    ready() {
      readyCount++;
    },
  };
  window.__bridge = { calls, emit, ready: () => readyCount };
}
