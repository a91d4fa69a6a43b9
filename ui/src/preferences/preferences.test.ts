import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { install_fake_bridge, remove_fake_bridge } from '../testing/fake_bridge';
import { PREFERENCE_KEYS, PreferenceDefaults, from_display_units, sanitize_preferences, to_display_units } from './preferences';
import { get_preferences, reset_preferences_store_for_tests, save_preferences, load_preferences_once } from './store';

describe('sanitize_preferences', () => {
  it.each([undefined, null, 'text', 42, []])('gives the defaults for %j', (value) => {
    expect(sanitize_preferences(value)).toEqual(PreferenceDefaults);
  });

  it.each([
    ['cpuLimit', 101, 75],
    ['cpuLimit', 24.5, 75],
    ['cpuLimit', '80', 75],
    ['cpuLimit', 25, 25],
    ['cacheGb', 0, 5],
    ['parallel', 16, 16],
    ['parallel', 2 ** 53, 0],
    ['logLevel', 'trace', 'info'],
    ['appearance', 'dark', 'dark'],
    ['restoreWindow', 0, true],
    ['showWelcome', true, true],
    ['outputSubfolder', 'x'.repeat(4097), 'Velmora'],
    ['outputSubfolder', 'x'.repeat(4096), 'x'.repeat(4096)],
    ['schemaVersion', 2, 1],
  ] as const)('%s = %j shows as %j', (key, value, expected) => {
    expect(sanitize_preferences({ [key]: value })[key]).toEqual(expected);
  });

  it('drops unknown keys and keeps the defaults key order', () => {
    const result = sanitize_preferences({ bogus: 1, announcements: true, appearance: 'system' });
    expect(Object.keys(result)).toEqual(PREFERENCE_KEYS);
    expect(result).not.toHaveProperty('bogus');
    expect(PREFERENCE_KEYS).toHaveLength(45);
  });
});

describe('display units', () => {
  it.each([
    [1920, 'in', 20],
    [1920, 'cm', 50.8],
    [1080, 'in', 11.25],
    [1080, 'cm', 28.58],
    [1080, 'px', 1080],
  ] as const)('%d px in %s is %d', (pixels, unit, shown) => {
    expect(to_display_units(pixels, unit)).toBe(shown);
  });

  it.each([
    [28.58, 'cm', 1080],
    [0, 'in', 1],
    [20, 'in', 1920],
    [0, 'px', 1],
    [12.5, 'px', 13],
  ] as const)('%d %s is %d px', (value, unit, pixels) => {
    expect(from_display_units(value, unit)).toBe(pixels);
  });
});

describe('save_preferences', () => {
  beforeEach(() => {
    localStorage.clear();
    reset_preferences_store_for_tests();
  });
  afterEach(() => remove_fake_bridge());

  function deferred_backend() {
    const pending: { value: Record<string, unknown>; resolve: () => void; reject: (e: unknown) => void }[] = [];
    const bridge = install_fake_bridge((cmd, args) => {
      if (cmd !== 'save_value') return null;
      return new Promise<null>((resolve, reject) =>
        pending.push({ value: args.value as Record<string, unknown>, resolve: () => resolve(null), reject }),
      );
    });
    return { bridge, pending };
  }

  const settle = () => new Promise((r) => setTimeout(r, 0));

  it('publishes at once and stores saves one after the other', async () => {
    const { pending } = deferred_backend();
    const first = save_preferences({ units: 'cm' });
    const second = save_preferences({ accent: 'mono' });
    expect(get_preferences()).toMatchObject({ units: 'cm', accent: 'mono' });
    await settle();
    expect(pending).toHaveLength(1);
    pending[0].resolve();
    await settle();
    expect(pending).toHaveLength(2);
    expect(pending[1].value).toMatchObject({ units: 'cm', accent: 'mono', schemaVersion: 1 });
    pending[1].resolve();
    await Promise.all([first, second]);
  });

  it('rolls back only the newest save', async () => {
    const { pending } = deferred_backend();
    const first = save_preferences({ units: 'cm' });
    const second = save_preferences({ accent: 'mono' });
    await settle();
    pending[0].reject('Invalid output name');
    await expect(first).rejects.toBe('Invalid output name');
    expect(get_preferences()).toMatchObject({ units: 'cm', accent: 'mono' });
    await settle();
    pending[1].resolve();
    await second;
    expect(get_preferences()).toMatchObject({ units: 'cm', accent: 'mono' });
  });

  it('restores the previous document when the newest save fails', async () => {
    install_fake_bridge((cmd) => {
      if (cmd === 'save_value') throw 'Invalid output name';
      return null;
    });
    await expect(save_preferences({ outputSubfolder: 'a/b' })).rejects.toBe('Invalid output name');
    expect(get_preferences().outputSubfolder).toBe('Velmora');
  });

  it('mirrors announcements and raises velmora-preferences after a stored save', async () => {
    install_fake_bridge(() => null);
    let raised = 0;
    window.addEventListener('velmora-preferences', () => raised++);
    await save_preferences({ announcements: true });
    expect(localStorage.getItem('velmora.notifications.marketing')).toBe('true');
    expect(raised).toBe(1);
  });

  it('ignores a one-time load that arrives after a save started', async () => {
    let answerLoad!: (value: unknown) => void;
    install_fake_bridge((cmd) => {
      if (cmd === 'load_value') return new Promise((r) => (answerLoad = r));
      return null;
    });
    load_preferences_once();
    await save_preferences({ units: 'in' });
    answerLoad({ units: 'cm', appearance: 'dark' });
    await settle();
    expect(get_preferences()).toMatchObject({ units: 'in', appearance: 'light' });
  });
});
