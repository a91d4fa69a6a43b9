import { describe, expect, it } from 'vitest';
import { PreferenceDefaults, sanitize_preferences } from '../preferences/preferences';
import { QuickPresets } from '../presets/builtin';
import { OPERATION_KEYS, apply_config, default_studio_config, default_studio_state, to_pipeline_document } from './config';
import { cli_export_text, draft_document, estimate_document, retry_document, run_document, watch_folder_document } from './documents';
import {
  apply_quick_preset,
  apply_stored_settings,
  first_start_state,
  load_pipeline_into_studio,
  reset_studio,
  to_studio_settings,
} from './settings';

const prefs = sanitize_preferences(PreferenceDefaults);

describe('apply_config', () => {
  it('takes main and operation keys of the patch and ignores the rest', () => {
    const next = apply_config(default_studio_config(), { quality: 50, rotation: 90, output: '/x', bogus: 1 });
    expect(next.quality).toBe(50);
    expect(next.rotation).toBe(90);
    expect(next).not.toHaveProperty('output');
    expect(next).not.toHaveProperty('bogus');
  });

  it('copies lists so that later edits of the patch do not leak in', () => {
    const order = ['crop', 'resize'];
    const next = apply_config(default_studio_config(), { operationOrder: order });
    order.push('ai');
    expect(next.operationOrder).toEqual(['crop', 'resize']);
  });
});

describe('pipeline documents', () => {
  const state = { ...default_studio_state('/out'), presetName: 'Mine', workers: 3, overwrite: true };
  state.config = apply_config(state.config, { width: 800, height: 600, filename: '{name}_{date}_{date}' });
  const now = new Date(Date.UTC(2026, 2, 9, 23, 30));

  it('always hold width and maxWidth with the same value', () => {
    for (const doc of [
      to_pipeline_document(state.config),
      run_document(state, now),
      draft_document(state),
      estimate_document(state.config),
    ]) {
      expect(doc).toMatchObject({ width: 800, maxWidth: 800, height: 600, maxHeight: 600 });
    }
  });

  it('run document: run values, "{date}" replaced by the UTC date, no runtime', () => {
    const doc = run_document(state, now);
    expect(doc).toMatchObject({ presetName: 'Mine', output: '/out', workers: 3, overwrite: true, deleteOriginal: false });
    expect(doc.filename).toBe('{name}_2026-03-09_2026-03-09');
    expect(doc).not.toHaveProperty('runtime');
  });

  it('draft keeps the template; estimates carry no run values', () => {
    expect(draft_document(state).filename).toBe('{name}_{date}_{date}');
    const estimate = estimate_document(state.config);
    expect(estimate).toMatchObject({ output: '', workers: 1 });
    expect(estimate).not.toHaveProperty('presetName');
    expect(estimate).not.toHaveProperty('overwrite');
  });

  it('watch folder and CLI export preserve originals and keep "{date}"', () => {
    expect(watch_folder_document(state.config, '/w', true)).toMatchObject({
      output: '/w',
      overwrite: false,
      deleteOriginal: false,
      workers: 2,
    });
    expect(watch_folder_document(state.config, '/w', false).workers).toBe(1);
    const text = cli_export_text(state.config, '/out');
    expect(text).toContain('\n  "format": "webp"');
    const parsed = JSON.parse(text);
    expect(parsed).toMatchObject({ output: '/out', overwrite: false, deleteOriginal: false, workers: 1, filename: '{name}_{date}_{date}' });
    expect(parsed).not.toHaveProperty('presetName');
  });

  // A target typed for JPEG stays in the Studio, but its field is hidden for PNG and TIFF.
  it.each([
    ['jpeg', true, 51200],
    ['webp', true, 51200],
    ['png', true, 0],
    ['tiff', true, 0],
    ['jpeg', false, 51200], // kept formats: the field stays on the card, disabled, and JPEG sources take it
    ['png', false, 0],
  ] as const)('a target of 50 KB with %s (convert %s) is sent as %d', (format, convert, sent) => {
    const config = apply_config(state.config, { format, convert, targetBytes: 51200 });
    const with_target = { ...state, config };
    for (const doc of [
      run_document(with_target, now),
      draft_document(with_target),
      estimate_document(config),
      watch_folder_document(config, '/w', false),
      JSON.parse(cli_export_text(config, '/out')),
    ]) {
      expect(doc.targetBytes).toBe(sent);
    }
    expect(config.targetBytes).toBe(51200);
  });

  it.each([
    [{ counterOffset: 0, collision: 'ask' }, 'b', 'suffix', 1, false],
    [{ counterOffset: 10 }, 'c', 'overwrite', 12, true],
    [undefined, 'zzz', 'suffix', 0, false],
  ] as const)('retry with runtime %j for %s (%s) → counterOffset %d', (runtime, path, answer, offset, overwrite) => {
    const announced = { format: 'webp', overwrite: false, ...(runtime ? { runtime } : {}) };
    const doc = retry_document(announced, ['a', 'b', 'c'], path, answer, prefs);
    expect(doc.overwrite).toBe(overwrite);
    expect(doc.runtime).toMatchObject({ counterOffset: offset, collision: answer });
    if (!runtime) expect(doc.runtime).toMatchObject({ cpuLimit: 75, metadata: 'basic' });
  });
});

describe('StudioSettings', () => {
  it('round-trips through the stored form', () => {
    const state = { ...default_studio_state('/o'), collapsed: true, presetName: 'X' };
    state.config = apply_config(state.config, { format: 'png', rotation: 180 });
    expect(apply_stored_settings(default_studio_state(), to_studio_settings(state))).toEqual(state);
    expect(Object.keys(to_studio_settings(state).extra)).toEqual(OPERATION_KEYS);
  });

  it('skips keys of the wrong kind or range one by one', () => {
    const loaded = apply_stored_settings(default_studio_state(), {
      workers: 5,
      quality: 0,
      width: 30001,
      format: 'gif',
      height: 640,
      crop: 'yes',
      preset: 'P',
    });
    expect(loaded.workers).toBe(2);
    expect(loaded.config.quality).toBe(82);
    expect(loaded.config.width).toBe(1920);
    expect(loaded.config.format).toBe('webp');
    expect(loaded.config.height).toBe(640);
    expect(loaded.config.crop).toBe(false);
    expect(loaded.presetName).toBe('P');
  });

  it('takes operation settings from extra as stored, and nothing else from it', () => {
    const loaded = apply_stored_settings(default_studio_state(), { extra: { rotation: 45, format: 'png', bogus: 1 } });
    expect(loaded.config.rotation).toBe(45);
    expect(loaded.config.format).toBe('webp');
    expect(loaded.config).not.toHaveProperty('bogus');
  });

  it('first start uses the preference defaults: Web optimized with the name template', () => {
    const state = first_start_state(default_studio_state(), prefs, undefined);
    expect(state.presetName).toBe('Web optimized');
    expect(state.config).toMatchObject({
      format: 'webp',
      quality: 82,
      width: 1920,
      height: 1920,
      resize: true,
      filename: '{name}_{operation}',
    });
    expect(state).toMatchObject({ overwrite: false, deleteOriginal: false, output: '' });
  });

  it('first start picks a saved preset named by defaultPreset and follows collision, originals and output', () => {
    const p = sanitize_preferences({
      defaultPreset: 'Mine',
      collision: 'overwrite',
      preserveOriginals: false,
      outputMode: 'custom',
      outputDirectory: '/d',
    });
    const state = first_start_state(default_studio_state(), p, [{ name: 'Mine', config: { format: 'png', quality: 40 } }]);
    expect(state.presetName).toBe('Mine');
    expect(state.config).toMatchObject({ format: 'png', quality: 40 });
    expect(state).toMatchObject({ overwrite: true, deleteOriginal: true, output: '/d' });
  });

  it('loading a pipeline takes maxWidth over width and keeps run values it lacks', () => {
    const start = { ...default_studio_state('/keep'), workers: 3 };
    const state = load_pipeline_into_studio(start, { maxWidth: 800, width: 1920, maxHeight: 700, format: 'jpeg' }, 'Custom pipeline');
    expect(state.config).toMatchObject({ width: 800, height: 700, format: 'jpeg' });
    expect(state).toMatchObject({ output: '/keep', workers: 3, presetName: 'Custom pipeline' });
  });

  it('reset keeps the output folder', () => {
    const changed = { ...default_studio_state('/o'), workers: 4, overwrite: true, presetName: 'X' };
    changed.config = apply_config(changed.config, { quality: 10, sharpen: 2 });
    expect(reset_studio(changed)).toEqual(default_studio_state('/o'));
  });

  it('quick preset Print: quality 100, 3508 px, resize off; "last" keeps the output folder', () => {
    const print = QuickPresets[3];
    const state = apply_quick_preset({ ...default_studio_state('/kept') }, print, sanitize_preferences({ outputMode: 'last' }));
    expect(state.config).toMatchObject({ quality: 100, width: 3508, height: 3508, resize: false, crop: false, format: 'tiff' });
    expect(state.output).toBe('/kept');
    expect(apply_quick_preset(default_studio_state('/x'), print, prefs).output).toBe('');
  });
});
