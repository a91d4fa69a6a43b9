import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { install_fake_bridge, remove_fake_bridge, type FakeBridge } from '../testing/fake_bridge';
import { HistoryDashboard } from './HistoryDashboard';
import type { DashboardPage, JobSummary } from '../bridge/records';

const job = (id: number, patch: Partial<JobSummary> = {}): JobSummary => ({
  id,
  createdAt: '2026-03-09T10:00:00.000Z',
  status: 'completed',
  pipeline: { presetName: '', format: 'webp', output: '/out', operationOrder: ['resize', 'convert'] },
  title: '',
  notes: '',
  finishedAt: '2026-03-09T10:00:05.000Z',
  total: 1,
  done: 1,
  errors: 0,
  inputSize: 2048,
  outputSize: 1024,
  saved: 1024,
  thumbnail: null,
  duration: 5,
  ...patch,
});

const page = (items: JobSummary[], total = items.length): DashboardPage => ({
  items,
  total,
  presets: [],
  stats: { processed: 0, errors: 0, saved: 0, duration: 0, successRate: null },
});

let bridge: FakeBridge;
const loads = () => bridge.calls.filter((c) => c.cmd === 'load_history_dashboard').map((c) => c.args);

async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

function mount(answer: (args: Record<string, unknown>) => DashboardPage) {
  bridge = install_fake_bridge((cmd, args) => (cmd === 'load_history_dashboard' ? answer(args) : null));
  render(<HistoryDashboard paths={[]} pipeline={{}} busy={false} onLoad={() => {}} onRerun={async () => {}} />);
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  remove_fake_bridge();
  vi.useRealTimers();
});

describe('HistoryDashboard loading', () => {
  it('sends one request 180 ms after the last keystroke, from page 1, with the text as typed', async () => {
    mount(() => page([job(1)]));
    await advance(180);
    expect(loads()).toHaveLength(1);
    const field = screen.getByRole('searchbox', { name: 'Szukaj w historii' });
    for (const text of ['c', 'ca', 'cat', 'cat ', 'cat s']) {
      fireEvent.change(field, { target: { value: text } });
      await advance(50);
    }
    expect(loads()).toHaveLength(1);
    await advance(130);
    expect(loads()).toEqual([
      { search: '', days: 30, preset: '', status: '', offset: 0, limit: 10 },
      { search: 'cat s', days: 30, preset: '', status: '', offset: 0, limit: 10 },
    ]);
  });

  it('returns to the last existing page when rows disappeared; history-changed keeps the ticks', async () => {
    let total = 11;
    mount((args) => page(args.offset === 10 && total > 10 ? [job(1)] : args.offset === 10 ? [] : [job(2), job(3)], total));
    await advance(180);
    fireEvent.click(screen.getByRole('button', { name: '2' }));
    await advance(180);
    expect(loads().at(-1)).toMatchObject({ offset: 10 });
    fireEvent.click(screen.getByRole('checkbox', { name: 'Zaznacz sesję 1' }));
    await act(async () => bridge.emit('history-changed', 1));
    await advance(180);
    expect(screen.getByRole('checkbox', { name: 'Zaznacz sesję 1' }).getAttribute('aria-checked')).toBe('true');
    total = 10;
    await act(async () => bridge.emit('history-changed', 1));
    await advance(180);
    await advance(180);
    expect(
      loads()
        .slice(-2)
        .map((args) => args.offset),
    ).toEqual([10, 0]);
    expect(screen.getByRole('checkbox', { name: 'Zaznacz sesję 2' }).getAttribute('aria-checked')).toBe('false');
  });

  it('shows a failed load in the error line and keeps the rows', async () => {
    let fail = false;
    bridge = install_fake_bridge((cmd) => {
      if (cmd !== 'load_history_dashboard') return null;
      if (fail) throw 'Search is too long';
      return page([job(4, { title: 'kept' })]);
    });
    render(<HistoryDashboard paths={[]} pipeline={{}} busy={false} onLoad={() => {}} onRerun={async () => {}} />);
    await advance(180);
    fail = true;
    fireEvent.change(screen.getByRole('searchbox'), { target: { value: 'x'.repeat(513) } });
    await advance(180);
    expect(screen.getByRole('alert').textContent).toBe('Search is too long');
    expect(screen.getByText('kept')).toBeTruthy();
  });
});
