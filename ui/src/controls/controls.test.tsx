import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { reset_preferences_store_for_tests, get_preferences } from '../preferences/store';
import { install_fake_bridge, remove_fake_bridge } from '../testing/fake_bridge';
import { Modal } from './Modal';
import { PreferenceFields, parse_number_entry } from './PreferenceFields';
import { SettingSelect } from './SettingSelect';
import { ParameterSlider, QualitySlider } from './Sliders';
import { parameter_from_x, parameter_key, quality_from_x, quality_key } from './slider_math';
import { apply_shown_appearance, resolve_appearance, useTheme } from './theme';
import { Toggle } from './Toggle';

afterEach(() => {
  cleanup();
  remove_fake_bridge();
});

describe('slider arithmetic', () => {
  it.each([
    [95, 'PageUp', 100],
    [5, 'PageDown', 1],
    [50, 'ArrowUp', 51],
    [1, 'ArrowLeft', 1],
    [42, 'Home', 1],
    [42, 'End', 100],
    [42, 'a', null],
  ] as const)('quality %d with %s → %j', (value, key, expected) => {
    expect(quality_key(value, key)).toBe(expected);
  });

  it.each([
    [-50, 1],
    [0, 1],
    [100, 51],
    [200, 100],
    [500, 100],
  ])('quality from x = %d on a 200 px strip → %d', (x, expected) => {
    expect(quality_from_x(x, 0, 200)).toBe(expected);
  });

  it.each([
    [0.5, 'End', 1],
    [0.5, 'Home', 0.01],
    [0.01, 'ArrowLeft', 0.01],
    [0.5, 'ArrowRight', 0.51],
    [0.07, 'ArrowUp', 0.08],
    [0.5, 'PageUp', null],
  ] as const)('parameter 0.01…1 at %d with %s → %j', (value, key, expected) => {
    expect(parameter_key(value, key, 0.01, 1, 0.01)).toBe(expected);
  });

  it('snaps pointer values to the grid from zero and clamps them', () => {
    expect(parameter_from_x(500, 0, 100, 0.01, 1, 0.01)).toBe(1);
    expect(parameter_from_x(-5, 0, 100, 0.01, 1, 0.01)).toBe(0.01);
    // Grid counted from zero, not from min: 0.3 … 1.3 with step 0.25 gives 0.5, never 0.55.
    expect(parameter_from_x(22, 0, 100, 0.3, 1.3, 0.25)).toBe(0.5);
  });
});

describe('QualitySlider and ParameterSlider', () => {
  it('draws fill and thumb from the value and reports keys', () => {
    const change = vi.fn();
    const { container, rerender } = render(<QualitySlider label="Jakość JPEG" value={1} onChange={change} />);
    expect((container.querySelector('.slider-fill') as HTMLElement).style.width).toBe('0%');
    rerender(<QualitySlider label="Jakość JPEG" value={100} onChange={change} />);
    expect((container.querySelector('.slider-fill') as HTMLElement).style.width).toBe('100%');
    expect((container.querySelector('.slider-thumb') as HTMLElement).style.left).toBe('100%');
    fireEvent.keyDown(screen.getByRole('slider'), { key: 'PageDown' });
    expect(change).toHaveBeenCalledWith(90);
  });

  it('ignores input and leaves the tab order while disabled', () => {
    const change = vi.fn();
    render(<QualitySlider label="Jakość JPEG" value={50} onChange={change} disabled />);
    const slider = screen.getByRole('slider');
    expect(slider.tabIndex).toBe(-1);
    expect(slider.getAttribute('aria-disabled')).toBe('true');
    fireEvent.keyDown(slider, { key: 'ArrowUp' });
    fireEvent.pointerDown(slider, { clientX: 10 });
    expect(change).not.toHaveBeenCalled();
  });

  it('parameter slider has no page keys and ends at max', () => {
    const change = vi.fn();
    render(<ParameterSlider label="Krycie" value={0.5} min={0} max={1} onChange={change} />);
    const slider = screen.getByRole('slider', { name: 'Krycie' });
    fireEvent.keyDown(slider, { key: 'PageUp' });
    fireEvent.keyDown(slider, { key: 'End' });
    expect(change.mock.calls).toEqual([[1]]);
  });
});

describe('Toggle', () => {
  it('reports the negated value and shows its state', () => {
    const change = vi.fn();
    render(<Toggle label="Usuń metadane" checked onChange={change} />);
    const toggle = screen.getByRole('switch', { name: 'Usuń metadane' });
    expect(toggle.className).toBe('toggle on');
    expect(toggle.getAttribute('aria-checked')).toBe('true');
    fireEvent.click(toggle);
    expect(change).toHaveBeenCalledWith(false);
  });
});

describe('SettingSelect', () => {
  const options = [
    ['light', 'Jasny'],
    ['dark', 'Ciemny'],
  ] as const;

  it('shows the raw value when no option matches', () => {
    render(<SettingSelect label="Wygląd" value="sepia" options={options} onChange={() => {}} />);
    expect(screen.getByRole('button', { name: 'Wygląd' }).textContent).toBe('sepia');
  });

  it('closes on Escape and on a press outside without a change, returning the focus', () => {
    const change = vi.fn();
    render(
      <>
        <SettingSelect label="Wygląd" value="light" options={options} onChange={change} />
        <p>outside</p>
      </>,
    );
    const trigger = screen.getByRole('button', { name: 'Wygląd' });
    fireEvent.click(trigger);
    expect(screen.getByRole('listbox')).toBeTruthy();
    fireEvent.keyDown(screen.getByRole('listbox'), { key: 'Escape' });
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(document.activeElement).toBe(trigger);
    fireEvent.click(trigger);
    fireEvent.pointerDown(screen.getByText('outside'));
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(change).not.toHaveBeenCalled();
  });

  it('chooses an option and marks the current one selected', () => {
    const change = vi.fn();
    render(<SettingSelect label="Wygląd" value="light" options={options} onChange={change} />);
    fireEvent.click(screen.getByRole('button', { name: 'Wygląd' }));
    expect(screen.getByRole('option', { name: 'Jasny' }).getAttribute('aria-selected')).toBe('true');
    fireEvent.click(screen.getByRole('option', { name: 'Ciemny' }));
    expect(change).toHaveBeenCalledWith('dark');
    expect(screen.queryByRole('listbox')).toBeNull();
  });

  it('opens on an arrow key at the chosen option and moves among the options by keys', () => {
    const three = [...options, ['system', 'Systemowy']] as const;
    render(<SettingSelect label="Wygląd" value="dark" options={three} onChange={() => {}} />);
    const trigger = screen.getByRole('button', { name: 'Wygląd' });
    trigger.focus();
    fireEvent.keyDown(trigger, { key: 'Home' });
    expect(screen.queryByRole('listbox')).toBeNull();
    fireEvent.keyDown(trigger, { key: 'ArrowDown' });
    const focused = () => document.activeElement?.textContent;
    expect(focused()).toBe('Ciemny');
    for (const [key, name] of [
      ['ArrowDown', 'Systemowy'],
      ['ArrowDown', 'Systemowy'],
      ['ArrowUp', 'Ciemny'],
      ['Home', 'Jasny'],
      ['ArrowUp', 'Jasny'],
      ['End', 'Systemowy'],
    ]) {
      fireEvent.keyDown(document.activeElement!, { key });
      expect([key, focused()]).toEqual([key, name]);
    }
  });

  it('does not open while disabled', () => {
    render(<SettingSelect label="Wygląd" value="light" options={options} onChange={() => {}} disabled />);
    fireEvent.click(screen.getByRole('button', { name: 'Wygląd' }));
    expect(screen.queryByRole('listbox')).toBeNull();
  });
});

describe('PreferenceFields', () => {
  beforeEach(() => {
    localStorage.clear();
    reset_preferences_store_for_tests();
  });

  it.each([
    ['0', null],
    ['51', null],
    ['2.5', null],
    ['', null],
    ['20', 20],
  ])('cacheGb entry %j within 1…50 → %j', (text, expected) => {
    expect(parse_number_entry(text, 1, 50)).toBe(expected);
  });

  it('takes an emptied field as 0 where 0 is in range', () => {
    expect(parse_number_entry('', 0, 256)).toBe(0);
    expect(parse_number_entry('257', 0, 256)).toBeNull();
  });

  it('saves a valid number, drops an invalid one and shows a refused save in its alert line', async () => {
    const saved: unknown[] = [];
    install_fake_bridge((cmd, args) => {
      if (cmd !== 'save_value') return null;
      const value = args.value as Record<string, unknown>;
      if (value.tempDirectory === 'bad') throw 'Preference text too long';
      saved.push(value);
      return null;
    });
    render(
      <PreferenceFields
        fields={[
          { key: 'cacheGb', label: 'Limit pamięci podręcznej (GB)', type: 'number', min: 1, max: 50 },
          { key: 'tempDirectory', label: 'Folder plików tymczasowych' },
          { key: 'outputDirectory', label: 'Folder wyjściowy', type: 'folder' },
        ]}
      />,
    );
    const cache = screen.getByRole('textbox', { name: 'Limit pamięci podręcznej (GB)' }) as HTMLInputElement;
    fireEvent.change(cache, { target: { value: '51' } });
    expect(get_preferences().cacheGb).toBe(5);
    expect(cache.value).toBe('5');
    await act(async () => {
      fireEvent.change(cache, { target: { value: '20' } });
    });
    expect(get_preferences().cacheGb).toBe(20);
    expect(saved).toHaveLength(1);

    await act(async () => {
      fireEvent.change(screen.getByRole('textbox', { name: 'Folder plików tymczasowych' }), { target: { value: 'bad' } });
    });
    expect(screen.getByRole('alert').textContent).toBe('Preference text too long');
    expect(get_preferences().tempDirectory).toBe('');
    expect(screen.getByText('Systemowy')).toBeTruthy();
  });
});

describe('resolve_appearance', () => {
  it.each([
    ['system', true, 'dark'],
    ['system', false, 'light'],
    ['light', true, 'light'],
    ['dark', false, 'dark'],
  ] as const)('%s with a dark system %s → %s', (appearance, dark, expected) => {
    expect(resolve_appearance(appearance, dark)).toBe(expected);
  });
});

describe('apply_shown_appearance', () => {
  afterEach(() => {
    window.localStorage.clear();
    delete document.documentElement.dataset.appearance;
    vi.unstubAllGlobals();
  });

  // The stored choice, what the desktop shell put on the root, the browser's scheme → what the
  // first frame shows. A shown appearance kept by an earlier page is the desktop's of then.
  it.each([
    ['light', 'dark', true, null, 'light'],
    ['dark', 'light', false, null, 'dark'],
    ['system', 'dark', false, null, 'dark'],
    ['system', 'light', true, null, 'light'],
    [null, 'dark', false, 'light', 'dark'],
    [null, 'light', true, 'dark', 'light'],
    ['system', undefined, true, null, 'dark'],
    [null, undefined, false, 'dark', 'light'],
  ] as const)('choice %s, shell %s, dark browser %s, old kept %s → %s', (choice, shell, dark, old, expected) => {
    if (choice !== null) window.localStorage.setItem('velmora.appearanceChoice', choice);
    if (old !== null) window.localStorage.setItem('velmora.appearance', old);
    if (shell !== undefined) document.documentElement.dataset.appearance = shell;
    vi.stubGlobal('matchMedia', (query: string) => ({ matches: dark && query === '(prefers-color-scheme: dark)' }));
    apply_shown_appearance();
    expect(document.documentElement.dataset.appearance).toBe(expected);
    expect(window.localStorage.getItem('velmora.appearance')).toBeNull();
  });

  it('is told the choice by useTheme, not the appearance it resolved for "system"', () => {
    vi.stubGlobal('matchMedia', () => ({ matches: true, addEventListener() {}, removeEventListener() {} }));
    function Themed() {
      useTheme('system', 'green');
      return null;
    }
    render(<Themed />);
    expect(document.documentElement.dataset.appearance).toBe('dark');
    expect(window.localStorage.getItem('velmora.appearanceChoice')).toBe('system');
    document.documentElement.dataset.appearance = 'light'; // the next start, on a light desktop
    apply_shown_appearance();
    expect(document.documentElement.dataset.appearance).toBe('light');
  });

  it('tells the window each choice, so that GTK draws its parts in what the page shows', () => {
    vi.stubGlobal('matchMedia', () => ({ matches: false, addEventListener() {}, removeEventListener() {} }));
    const bridge = install_fake_bridge(() => null);
    function Themed({ appearance, ready }: { appearance: string; ready: boolean }) {
      useTheme(appearance, 'green', ready);
      return null;
    }
    const { rerender } = render(<Themed appearance="dark" ready={false} />);
    for (const appearance of ['dark', 'system', 'light', 'unknown']) rerender(<Themed appearance={appearance} ready />);
    expect(bridge.calls.filter((c) => c.cmd === 'plugin:window|set_theme').map((c) => c.args.value)).toEqual([
      'dark',
      null,
      'light',
      'light',
    ]);
    remove_fake_bridge();
  });
});

describe('Modal', () => {
  /** An opener button for an outer dialog, which opens an inner one over itself. */
  function Stack({ innerClosable }: { innerClosable: boolean }) {
    const [outer, setOuter] = useState(false);
    const [inner, setInner] = useState(false);
    return (
      <>
        <button onClick={() => setOuter(true)}>open</button>
        {outer && (
          <Modal className="outer" labelledBy="outer-title" onClose={() => setOuter(false)}>
            <h2 id="outer-title">outer</h2>
            <button onClick={() => setInner(true)}>more</button>
          </Modal>
        )}
        {inner && (
          <Modal className="inner" labelledBy="inner-title" closable={innerClosable} onClose={() => setInner(false)}>
            <h2 id="inner-title">inner</h2>
            <button>ok</button>
          </Modal>
        )}
      </>
    );
  }

  it('moves the focus in, closes only the topmost dialog on Escape pressed anywhere, and gives the focus back', () => {
    render(<Stack innerClosable />);
    const opener = screen.getByRole('button', { name: 'open' });
    opener.focus();
    fireEvent.click(opener);
    const more = screen.getByRole('button', { name: 'more' });
    expect(document.activeElement).toBe(more);
    fireEvent.click(more);
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'ok' }));
    fireEvent.keyDown(document.body, { key: 'Escape' });
    expect(screen.queryByText('inner')).toBeNull();
    expect(screen.getByText('outer')).toBeTruthy();
    expect(document.activeElement).toBe(more);
    fireEvent.keyDown(more, { key: 'Escape' });
    expect(screen.queryByText('outer')).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it('a dialog that cannot close now keeps Escape from the dialog under it', () => {
    render(<Stack innerClosable={false} />);
    fireEvent.click(screen.getByRole('button', { name: 'open' }));
    fireEvent.click(screen.getByRole('button', { name: 'more' }));
    fireEvent.keyDown(document.body, { key: 'Escape' });
    expect(screen.getByText('inner')).toBeTruthy();
    expect(screen.getByText('outer')).toBeTruthy();
  });
});
