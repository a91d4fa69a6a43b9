import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { reset_preferences_store_for_tests } from '../preferences/store';
import { default_studio_config } from '../studio/config';
import { install_fake_bridge, remove_fake_bridge } from '../testing/fake_bridge';
import { WatchFoldersSection } from './WatchFoldersSection';
import type { WatchFolder } from '../bridge/records';
import { show_message } from '../settings/message';
import { WatchListSaver, assign_preset, new_watch_folder, shown_entry, watch_status_message, whole_entry } from './watch_folders';

afterEach(() => {
  cleanup();
  remove_fake_bridge();
});

/** A send whose answers the test gives one at a time. */
function held_sends() {
  const sent: WatchFolder[][] = [];
  const answers: ((failure?: string) => void)[] = [];
  const send = (list: WatchFolder[]) =>
    new Promise<void>((resolve, reject) => {
      sent.push(list);
      answers.push((failure) => (failure === undefined ? resolve() : reject(failure)));
    });
  const settle = async (failure?: string) => {
    const tick = () => new Promise((done) => setTimeout(done, 0));
    await act(async () => {
      await tick();
      answers.shift()?.(failure);
      await tick();
    });
  };
  return { sent, send, settle };
}

const entry = (id: string, patch: Partial<WatchFolder> = {}): WatchFolder => ({
  ...new_watch_folder(id, `/in/${id}`, `/out/${id}`, default_studio_config()),
  ...patch,
});

describe('WatchListSaver', () => {
  it('runs saves one after another, each on the list accepted before it', async () => {
    const { sent, send, settle } = held_sends();
    const shown: WatchFolder[][] = [];
    const saver = new WatchListSaver({ send, started: () => {}, accepted: (list) => shown.push(list), failed: () => {}, saving: () => {} });
    saver.reset([entry('a'), entry('b')]);
    void saver.save((list) => list.map((e) => (e.id === 'a' ? { ...e, enabled: false } : e)));
    void saver.save((list) => list.map((e) => (e.id === 'b' ? { ...e, pollingInterval: 60 } : e)));
    await new Promise((done) => setTimeout(done, 0));
    expect(sent).toHaveLength(1);
    await settle();
    expect(sent).toHaveLength(2);
    await settle();
    // The second save still carries the first edit: nothing is undone.
    expect(sent[1].map((e) => [e.id, e.enabled, e.pollingInterval])).toEqual([
      ['a', false, 30],
      ['b', true, 60],
    ]);
    expect(shown.at(-1)).toBe(sent[1]);
  });

  it('builds on the last accepted list after a refusal and reports it', async () => {
    const { sent, send, settle } = held_sends();
    const failures: string[] = [];
    const saving: boolean[] = [];
    const saver = new WatchListSaver({
      send,
      started: () => {},
      accepted: () => {},
      failed: (text) => failures.push(text),
      saving: (flag) => saving.push(flag),
    });
    saver.reset([entry('a')]);
    void saver.save((list) => [...list, entry('b', { folder: '/in/a/nested' })]);
    void saver.save((list) => list.map((e) => ({ ...e, notifications: 'all' })));
    await settle('Choose separate, non-nested input and output folders');
    await settle();
    expect(failures).toEqual(['Choose separate, non-nested input and output folders']);
    expect(sent[1].map((e) => [e.id, e.notifications])).toEqual([['a', 'all']]);
    expect(saving).toEqual([true, true, false]);
  });
});

describe('watch-folder records', () => {
  it('shows absent keys with the back end defaults and keeps unknown ones', () => {
    expect(shown_entry({ id: 'x', extra: 1 })).toMatchObject({
      id: 'x',
      detection: 'events',
      pollingInterval: 30,
      stabilityDelay: 3,
      notifications: 'errors',
      continueOnError: true,
      processExisting: false,
      preset: '',
      extra: 1,
    });
  });

  it('gives a new folder workers 2 and an assigned pipeline workers 1, output kept, originals safe', () => {
    const studio = { ...default_studio_config(), format: 'png' };
    const added = new_watch_folder('id', '/in', '/out', studio);
    expect(added.pipeline).toMatchObject({ format: 'png', output: '/out', workers: 2, overwrite: false, deleteOriginal: false });
    const social = assign_preset(added, 'Social media', [], studio);
    expect(social).toMatchObject({ preset: 'Social media', pipeline: { format: 'jpeg', maxWidth: 1080, output: '/out', workers: 1 } });
    const saved = assign_preset(added, 'Mine', [{ name: 'Mine', config: { ...studio, format: 'tiff' } }], studio);
    expect(saved.pipeline.format).toBe('tiff');
    const unknown = assign_preset(added, 'Gone', [], studio);
    expect(unknown).toMatchObject({ preset: 'Gone', pipeline: { format: 'png', workers: 1 } });
  });

  it.each([
    ['30', 30],
    ['5', 5],
    ['300', 300],
    ['4', null],
    ['400', null],
    ['', null],
    ['2.5', null],
    [' 30', null],
    ['3e1', null],
  ])('polling entry %j → %j', (text, value) => {
    expect(whole_entry(text, 5, 300)).toBe(value);
  });
});

describe('WatchFoldersSection', () => {
  beforeEach(() => {
    localStorage.clear();
    reset_preferences_store_for_tests();
  });

  it('queues a second edit made while the first save runs, and neither undoes the other', async () => {
    const pending: (() => void)[] = [];
    const bridge = install_fake_bridge((cmd, args) => {
      if (cmd === 'load_value' && args.key === 'watchFolders') return [entry('a'), entry('b')];
      if (cmd === 'set_watch_folders') return new Promise<void>((resolve) => pending.push(resolve));
      return null;
    });
    render(<WatchFoldersSection config={default_studio_config()} exportFolder="" busy={false} />);
    await act(async () => {});
    const switches = () => screen.getAllByRole('switch').filter((s) => s.getAttribute('aria-label')?.startsWith('/in/'));
    await act(async () => fireEvent.click(switches()[0]));
    await act(async () => fireEvent.click(switches()[1]));
    const saves = () => bridge.calls.filter((c) => c.cmd === 'set_watch_folders').map((c) => c.args.folders as WatchFolder[]);
    expect(saves()).toHaveLength(1);
    expect((screen.getAllByRole('button', { name: /Usuń/ })[0] as HTMLButtonElement).disabled).toBe(true);
    await act(async () => pending.shift()?.());
    expect(saves()).toHaveLength(2);
    expect(saves()[1].map((e) => e.enabled)).toEqual([false, false]);
    await act(async () => pending.shift()?.());
    expect(switches().map((s) => s.getAttribute('aria-checked'))).toEqual(['false', 'false']);
  });
});

describe('watch-status lines', () => {
  it.each([
    [
      { id: 'a', status: 'processing', count: 2 },
      { text: 'Przetwarzanie', values: [] },
    ],
    [
      { id: 'a', status: 'completed', error: null },
      { text: 'Gotowe', values: [] },
    ],
    [
      { id: 'a', status: 'watching', error: null },
      { text: 'Obserwowanie zmian', values: [] },
    ],
    [
      { id: 'a', status: 'error', error: 'Select a source folder' },
      { text: 'Select a source folder', raw: true },
    ],
    [
      { id: 'a', status: 'scanning', error: 'Too many open files (os error 24)' },
      { text: 'Folder sprawdzany co odstęp sprawdzania; zmian nie można obserwować: {0}', values: ['Too many open files (os error 24)'] },
    ],
    [
      { id: 'a', status: 'unknown', error: null },
      { text: 'Błąd', values: [] },
    ],
  ])('%j shows %j', (event, message) => {
    expect(watch_status_message(event)).toEqual(message);
  });

  it('shows the last status of each folder beside it', async () => {
    const bridge = install_fake_bridge((cmd, args) => (cmd === 'load_value' && args.key === 'watchFolders' ? [entry('a')] : null));
    render(<WatchFoldersSection config={default_studio_config()} exportFolder="" busy={false} />);
    await act(async () => {});
    const scanning = { id: 'a', status: 'scanning', error: 'Too many open files (os error 24)' };
    await act(async () => bridge.emit('watch-status', { id: 'other', status: 'processing', count: 1 }));
    await act(async () => bridge.emit('watch-status', scanning));
    const line = () => document.querySelector('.watch-folder-config [role=status]')?.textContent;
    expect(line()).toBe(show_message(watch_status_message(scanning)));
    expect(line()).toContain('Too many open files (os error 24)');
    await act(async () => bridge.emit('watch-status', { id: 'a', status: 'watching', error: null }));
    expect(line()).toBe(show_message(watch_status_message({ id: 'a', status: 'watching', error: null })));
  });
});
