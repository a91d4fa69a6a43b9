// A scripted desktop bridge for tests: records calls and answers them from a handler.

import type { VelmoraBridge } from '../bridge/shell';

export interface FakeBridge extends VelmoraBridge {
  calls: { cmd: string; args: Record<string, unknown> }[];
  emit(event: string, payload: unknown): void;
}

export function install_fake_bridge(answer: (cmd: string, args: Record<string, unknown>) => unknown | Promise<unknown>): FakeBridge {
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const fake: FakeBridge = {
    calls: [],
    invoke(cmd, args) {
      fake.calls.push({ cmd, args: args as Record<string, unknown> });
      try {
        return Promise.resolve(answer(cmd, args as Record<string, unknown>));
      } catch (error) {
        return Promise.reject(error);
      }
    },
    listen(event, handler) {
      const set = listeners.get(event) ?? new Set();
      set.add(handler);
      listeners.set(event, set);
      return () => set.delete(handler);
    },
    ready() {},
    emit(event, payload) {
      for (const handler of listeners.get(event) ?? []) handler(payload);
    },
  };
  window.velmoraBridge = fake;
  return fake;
}

export function remove_fake_bridge(): void {
  delete window.velmoraBridge;
}
