// A scripted desktop bridge, injected before the page's scripts. Answers come from a plain table:
// cmd → {value} | {reject} | {events: [[name, payload], …], value, delay} | {byKey: [[key, answer], …]}
// | {sequence: [answer, …]} (one per call, the last one repeats) | {hold: true} (the call waits
// until the test runs window.__bridge.settle(cmd, answer)). Every call is recorded in
// window.__bridge.calls. Without a script entry for load_value, stored values behave like the back
// end's settings store: a successful save_value is what the next load_value of that key answers.
export function install_bridge(script) {
  const listeners = new Map();
  const calls = [];
  const counts = new Map();
  const held = new Map();
  let readyCount = 0;
  const emit = (name, payload) => {
    for (const handler of listeners.get(name) ?? []) handler(payload);
  };
  const stored = new Map();
  const pick = (cmd, args) => {
    let entry = script[cmd];
    if (cmd === 'load_value' && entry === undefined) return { value: stored.has(args.key) ? stored.get(args.key) : null };
    if (entry === undefined) return { value: null };
    if (Array.isArray(entry.sequence)) {
      const n = counts.get(cmd) ?? 0;
      counts.set(cmd, n + 1);
      entry = entry.sequence[Math.min(n, entry.sequence.length - 1)];
    }
    if (Array.isArray(entry.byKey)) {
      const match = entry.byKey.find(([key]) => key === args.key);
      return match ? match[1] : { value: null };
    }
    return entry;
  };
  const answer_with = (answer, resolve, reject) => {
    setTimeout(() => {
      for (const [name, payload] of answer.events ?? []) emit(name, payload);
      if ('reject' in answer) reject(answer.reject);
      else resolve(answer.value ?? null);
    }, answer.delay ?? 0);
  };
  window.velmoraBridge = {
    invoke(cmd, args) {
      calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? {})) });
      const answer = pick(cmd, args ?? {});
      if (cmd === 'save_value' && !('reject' in answer) && !answer.hold && script.load_value === undefined) {
        stored.set(args.key, JSON.parse(JSON.stringify(args.value ?? null)));
      }
      return new Promise((resolve, reject) => {
        if (answer.hold) {
          const waiting = held.get(cmd) ?? [];
          waiting.push({ resolve, reject });
          held.set(cmd, waiting);
        } else {
          answer_with(answer, resolve, reject);
        }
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
  const settle = (cmd, answer = {}) => {
    const next = (held.get(cmd) ?? []).shift();
    if (!next) throw new Error(`no held call of ${cmd}`);
    answer_with(answer, next.resolve, next.reject);
  };
  const waiting = (cmd) => (held.get(cmd) ?? []).length;
  window.__bridge = { calls, emit, settle, waiting, ready: () => readyCount };
}
