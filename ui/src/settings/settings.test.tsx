import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { apply_language } from '../i18n/language_store';
import { translate_in } from '../i18n/translate';
import { PreferenceDefaults } from '../preferences/preferences';
import { get_preferences, reset_preferences_store_for_tests } from '../preferences/store';
import { install_fake_bridge, remove_fake_bridge } from '../testing/fake_bridge';
import { cache_line, system_facts } from './DiagnosticsSection';
import { filename_example } from './FilesSection';
import { show_message, type Message } from './message';
import { matching_sections } from './sections';
import { check_settings_file, settings_file_text } from './settings_file';
import { default_studio_config } from '../studio/config';
import { import_settings_file, SettingsView } from './SettingsView';
import { settings_sections } from './settings_sections';
import { progress_text } from './UpdatesSection';

afterEach(() => {
  cleanup();
  remove_fake_bridge();
  apply_language('pl');
});

const file_of = (content: Record<string, unknown>) =>
  JSON.stringify({ schema: 'velmora-settings', version: 1, language: 'auto', ...content });
const check = (text: string, bytes = new TextEncoder().encode(text).length) => check_settings_file(text, bytes);
const chosen = (text: string) => ({ size: new TextEncoder().encode(text).length, text: async () => text });
const refusal = (text: string) => {
  const result = check(text);
  return result.ok ? 'accepted' : show_message(result.message);
};

describe('settings file import checks', () => {
  it.each([
    ['an empty preferences object', file_of({ preferences: {} })],
    ['a full exported document', settings_file_text(get_preferences(), 'de')],
    ['every valid value given', file_of({ preferences: { cpuLimit: 25, logLevel: 'debug', tempDirectory: 'x'.repeat(4096) } })],
  ])('accepts %s', (_, text) => {
    expect(check(text).ok).toBe(true);
  });

  it.each([
    ['a wrong schema', file_of({ schema: 'velmora-presets', preferences: {} }), 'Error: Nieprawidłowy plik ustawień.'],
    ['version "1"', file_of({ version: '1', preferences: {} }), 'Error: Nieprawidłowy plik ustawień.'],
    ['preferences null', file_of({ preferences: null }), 'Error: Nieprawidłowy plik ustawień.'],
    ['preferences a list', file_of({ preferences: [] }), 'Error: Nieprawidłowy plik ustawień.'],
    ['no preferences', file_of({}), 'Error: Nieprawidłowy plik ustawień.'],
    ['an unknown key', file_of({ preferences: { theme: 'dark' } }), 'Error: Nieprawidłowa wartość ustawienia: theme'],
    [
      'a value outside its options',
      file_of({ preferences: { appearance: 'blue' } }),
      'Error: Nieprawidłowa wartość ustawienia: appearance',
    ],
    ['a fraction for a limit', file_of({ preferences: { cacheGb: 2.5 } }), 'Error: Nieprawidłowa wartość ustawienia: cacheGb'],
    ['a value of the wrong type', file_of({ preferences: { openOutput: 'yes' } }), 'Error: Nieprawidłowa wartość ustawienia: openOutput'],
    [
      'a text of 4097 characters',
      file_of({ preferences: { tempDirectory: 'x'.repeat(4097) } }),
      'Error: Nieprawidłowa wartość ustawienia: tempDirectory',
    ],
    ['schemaVersion 2', file_of({ preferences: { schemaVersion: 2 } }), 'Error: Nieprawidłowa wartość ustawienia: schemaVersion'],
    [
      'the first bad key of several',
      file_of({ preferences: { units: 'cm', retries: 9, accent: 'red' } }),
      'Error: Nieprawidłowa wartość ustawienia: retries',
    ],
    ['language "es"', file_of({ preferences: {}, language: 'es' }), 'Error: Nieprawidłowy język'],
    ['no language', JSON.stringify({ schema: 'velmora-settings', version: 1, preferences: {} }), 'Error: Nieprawidłowy język'],
  ])('refuses %s', (_, text, message) => {
    expect(refusal(text)).toBe(message);
  });

  it('shows a parse failure in its own text form', () => {
    expect(refusal('{"schema":')).toMatch(/^SyntaxError: /);
  });

  it('reads a file of exactly 1,048,576 bytes and refuses one byte more', () => {
    const base = file_of({ preferences: {} });
    const padded = base.slice(0, -1) + ' '.repeat(1_048_576 - new TextEncoder().encode(base).length) + '}';
    expect(new TextEncoder().encode(padded).length).toBe(1_048_576);
    expect(check(padded).ok).toBe(true);
    expect(show_message((check_settings_file(padded + ' ', 1_048_577) as { message: Message }).message)).toBe(
      'Error: Plik ustawień jest za duży.',
    );
  });

  it('writes the export with the 45 keys in order, schema first, two-space indent, no final line break', () => {
    const text = settings_file_text(get_preferences(), 'auto');
    expect(text.endsWith('}')).toBe(true);
    expect(text.startsWith('{\n  "schema": "velmora-settings",\n  "version": 1,\n  "preferences": {\n    "schemaVersion": 1,')).toBe(true);
    const parsed = JSON.parse(text);
    expect(Object.keys(parsed)).toEqual(['schema', 'version', 'preferences', 'language']);
    expect(Object.keys(parsed.preferences)).toEqual(Object.keys(PreferenceDefaults));
    expect(check(text).ok).toBe(true);
  });
});

describe('importing a settings file', () => {
  beforeEach(() => {
    localStorage.clear();
    localStorage.setItem('velmora.language', JSON.stringify('pl'));
    reset_preferences_store_for_tests();
  });

  it('replaces every preference (absent keys return to defaults) and then the language', async () => {
    const bridge = install_fake_bridge(() => null);
    const status = await import_settings_file(chosen(file_of({ preferences: { units: 'cm' }, language: 'fr' })));
    expect(show_message(status)).toContain('Paramètres importés');
    const saves = bridge.calls.filter((c) => c.cmd === 'save_value').map((c) => [c.args.key, c.args.value]);
    expect(saves).toEqual([
      ['preferences', { ...PreferenceDefaults, units: 'cm' }],
      ['language', 'fr'],
    ]);
  });

  it('shows a back-end refusal as it comes and leaves the language alone', async () => {
    const bridge = install_fake_bridge((cmd, args) => {
      if (cmd === 'save_value' && args.key === 'preferences') throw 'Invalid output name';
      return null;
    });
    const status = await import_settings_file(chosen(file_of({ preferences: { outputSubfolder: 'a/b' }, language: 'en' })));
    expect(show_message(status)).toBe('Invalid output name');
    expect(bridge.calls.some((c) => c.args.key === 'language')).toBe(false);
    expect(get_preferences().outputSubfolder).toBe('Velmora');
  });

  it('saves nothing when a check fails after the preferences passed', async () => {
    const bridge = install_fake_bridge(() => null);
    const status = await import_settings_file(chosen(file_of({ preferences: {}, language: 'es' })));
    expect(show_message(status)).toBe('Error: Nieprawidłowy język');
    expect(bridge.calls).toEqual([]);
  });
});

describe('the language control', () => {
  beforeEach(() => {
    localStorage.clear();
    reset_preferences_store_for_tests();
  });

  it('keeps the focus through many changes of language, the save taking its time', async () => {
    // The save answers a little later, so the control is disabled for a while after each choice.
    install_fake_bridge((cmd) => (cmd === 'save_value' ? new Promise((done) => setTimeout(() => done(null), 5)) : null));
    // As a browser does, a focused control that becomes disabled gives the focus to the body
    // (the test document will not blur a disabled control: enabled for the moment of the blur).
    const fixup = new MutationObserver((changes) => {
      for (const change of changes) {
        const target = change.target as HTMLButtonElement;
        if (!target.disabled || document.activeElement !== target) continue;
        target.disabled = false;
        target.blur();
        target.disabled = true;
      }
    });
    fixup.observe(document.body, { attributes: true, attributeFilter: ['disabled'], subtree: true });
    const sections = settings_sections({ config: default_studio_config(), exportFolder: '', busy: false, presets: null });
    render(<SettingsView sections={sections} onReset={async () => {}} searchSlot={null} />);
    const trigger = () => document.querySelector<HTMLButtonElement>('.language-settings .setting-select > button') as HTMLButtonElement;
    const options = ['auto', 'pl', 'en', 'de', 'fr', 'it'];

    act(() => trigger().focus());
    for (let round = 0; round < 18; round++) {
      const language = options[(round + 2) % options.length];
      fireEvent.keyDown(trigger(), { key: 'ArrowDown' });
      fireEvent.click(document.querySelectorAll<HTMLButtonElement>('.language-settings [role=option]')[options.indexOf(language)]);
      await act(async () => {
        await new Promise((done) => setTimeout(done, 20));
      });
      expect([round, localStorage.getItem('velmora.language'), trigger().disabled]).toEqual([round, JSON.stringify(language), false]);
      expect(document.activeElement, `after choosing ${language}`).toBe(trigger());
    }
    fixup.disconnect();
  });
});

describe('section search', () => {
  const ids = (search: string, language: 'pl' | 'en' = 'pl') =>
    matching_sections(search, (text) => translate_in(language, text), 'pl-PL').map((row) => row.id);

  it.each([
    ['', ['general', 'processing', 'files', 'automation', 'presets', 'updates', 'diagnostics', 'privacy']],
    ['logowania', ['diagnostics']],
    ['LOGOWANIA', ['diagnostics']],
    ['cli', ['automation']],
    ['zzz', []],
  ])('"%s" matches %j', (search, expected) => {
    expect(ids(search)).toEqual(expected);
  });

  it('searches the translated texts; words without a translation match as written', () => {
    expect(ids('log level', 'en')).toEqual(['diagnostics']);
    expect(ids('logowania', 'en')).toEqual([]);
    expect(ids('beta', 'en')).toEqual(['updates']);
  });
});

describe('section rules', () => {
  it.each([
    ['{name}_{operation}', 'photo_processed.webp'],
    ['{date}{date}', '2026-03-09_2026-03-09.webp'.replace('_', '')],
    ['{counter}-{width}x{height}.{format}{other}', '1-1200x800.webp{other}.webp'],
  ])('template %s gives %s', (template, example) => {
    expect(filename_example(template, new Date('2026-03-09T23:30:00Z'))).toBe(example);
  });

  it.each([
    [512, 1024, '50%'],
    [1536, null, '2 KB'],
    [1536, 0, '2 KB'],
    [1023, 1024, '100%'],
  ])('progress %d of %j reads %s', (downloaded, total, text) => {
    expect(progress_text(downloaded, total)).toBe(text);
  });

  it('shows the six system facts in the report order, lists joined, null as null', () => {
    const report = {
      arch: 'x86_64',
      cpuLimitScope: 'cooperative duty cycle',
      cpuThreads: 8,
      engine: 'CPU',
      formats: ['jpeg', 'png', 'webp', 'tiff'],
      gpu: false,
      memoryMb: null,
      os: 'linux',
    };
    expect(system_facts(report)).toEqual([
      ['arch', 'x86_64'],
      ['cpuThreads', '8'],
      ['engine', 'CPU'],
      ['formats', 'jpeg · png · webp · tiff'],
      ['memoryMb', 'null'],
      ['os', 'linux'],
    ]);
    expect(cache_line({ bytes: 1_572_864, items: 3 })).toBe('1.5 MB · 3');
    expect(cache_line(null)).toBe('—');
  });
});

describe('ProcessingSection number fields', () => {
  beforeEach(() => {
    localStorage.clear();
    reset_preferences_store_for_tests();
  });

  it('saves an emptied thread limit as 0 and ignores 257', async () => {
    const { ProcessingSection } = await import('./ProcessingSection');
    render(<ProcessingSection />);
    const field = screen.getByRole('textbox', { name: 'Limit wątków CPU' });
    await act(async () => fireEvent.change(field, { target: { value: '257' } }));
    expect(get_preferences().cpuThreads).toBe(0);
    await act(async () => fireEvent.change(field, { target: { value: '12' } }));
    expect(get_preferences().cpuThreads).toBe(12);
    await act(async () => fireEvent.change(field, { target: { value: '' } }));
    expect(get_preferences().cpuThreads).toBe(0);
    expect(screen.getByText('Podgląd przeglądarkowy')).toBeTruthy();
  });
});
