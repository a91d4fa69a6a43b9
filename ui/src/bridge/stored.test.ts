import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { install_fake_bridge, remove_fake_bridge } from '../testing/fake_bridge';
import { Subscriptions } from './shell';
import { STORAGE_CHANGED, load_stored_value, save_stored_value } from './stored';

function record_changes(): string[] {
  const keys: string[] = [];
  window.addEventListener(STORAGE_CHANGED, (event) => keys.push((event as CustomEvent).detail.key));
  return keys;
}

beforeEach(() => localStorage.clear());
afterEach(() => remove_fake_bridge());

describe('stored values in the shell', () => {
  it('migrates a localStorage value the back end lacks, once', async () => {
    const backend = new Map<string, unknown>();
    const bridge = install_fake_bridge((cmd, args) => {
      if (cmd === 'load_value') return backend.has(args.key as string) ? backend.get(args.key as string) : null;
      if (cmd === 'save_value') backend.set(args.key as string, args.value);
      return null;
    });
    localStorage.setItem('velmora.presets', JSON.stringify([{ name: 'A' }]));
    const changes = record_changes();

    expect(await load_stored_value('presets')).toEqual([{ name: 'A' }]);
    expect(bridge.calls.filter((c) => c.cmd === 'save_value')).toEqual([
      { cmd: 'save_value', args: { key: 'presets', value: [{ name: 'A' }] } },
    ]);
    expect(changes).toContain('presets');
    expect(localStorage.getItem('velmora.presets')).not.toBeNull();

    await load_stored_value('presets');
    expect(bridge.calls.filter((c) => c.cmd === 'save_value')).toHaveLength(1);
  });

  it.each([false, 0, ''])('returns the back-end value %j as it is', async (value) => {
    install_fake_bridge(() => value);
    localStorage.setItem('velmora.k', '"local"');
    expect(await load_stored_value('k')).toBe(value);
  });

  it('treats a stored null with no local copy as absent', async () => {
    install_fake_bridge(() => null);
    expect(await load_stored_value('k')).toBeUndefined();
  });

  it('rejects with the back-end text and raises no event for a failed save', async () => {
    install_fake_bridge((cmd) => {
      if (cmd === 'save_value') throw 'Invalid output name';
      return null;
    });
    const changes = record_changes();
    await expect(save_stored_value('preferences', {})).rejects.toBe('Invalid output name');
    expect(changes).toEqual([]);
  });
});

describe('stored values outside the shell', () => {
  it('reads an empty text as absent and rejects on broken JSON', async () => {
    localStorage.setItem('velmora.a', '');
    localStorage.setItem('velmora.b', '{');
    expect(await load_stored_value('a')).toBeUndefined();
    await expect(load_stored_value('b')).rejects.toThrow();
  });

  it('writes localStorage and still announces the key', async () => {
    const changes = record_changes();
    await save_stored_value('settings', { format: 'png' });
    expect(localStorage.getItem('velmora.settings')).toBe('{"format":"png"}');
    expect(changes).toContain('settings');
  });
});

describe('Subscriptions', () => {
  it('calls an unsubscribe that arrives after close at once', async () => {
    const subs = new Subscriptions();
    let resolve!: (fn: () => void) => void;
    const late = vi.fn();
    subs.add(new Promise((r) => (resolve = r)));
    subs.close();
    resolve(late);
    await Promise.resolve();
    await Promise.resolve();
    expect(late).toHaveBeenCalledOnce();
  });
});
