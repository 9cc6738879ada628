import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { TranslatorProvider } from '../i18n';
import { installBridge, removeBridge } from '../test/bridge';
import { RangeFlagBadge, SignatureStatus, TriageBadge } from './badges';
import { CheckboxField, SelectField, TextAreaField, TextField } from './fields';
import { Icon } from './Icon';
import { ICON_NAMES, type IconName } from './icons';
import { LoadingState } from './LoadingState';
import { ToastProvider, useToast, type ShowToast } from './Toast';
import { useActivityReporter } from './useActivityReporter';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  removeBridge();
});

describe('Icon', () => {
  it('has the 38 drawings, each drawn with at least one shape', () => {
    expect(ICON_NAMES).toHaveLength(38);
    for (const name of ICON_NAMES) {
      const { container, unmount } = render(<Icon name={name} />);
      expect(container.querySelector('svg')!.children.length, name).toBeGreaterThan(0);
      unmount();
    }
  });

  it('follows the grid and stroke rules and the default size', () => {
    const { container } = render(<Icon name="lock" className="big" />);
    const svg = container.querySelector('svg')!;
    expect(svg.getAttribute('class')).toBe('icon big');
    expect(svg.getAttribute('viewBox')).toBe('0 0 24 24');
    expect(svg.getAttribute('width')).toBe('18');
    expect(svg.getAttribute('height')).toBe('18');
    expect(svg.getAttribute('fill')).toBe('none');
    expect(svg.getAttribute('stroke')).toBe('currentColor');
    expect(svg.getAttribute('stroke-width')).toBe('2');
    expect(svg.getAttribute('stroke-linecap')).toBe('round');
    expect(svg.getAttribute('stroke-linejoin')).toBe('round');
    expect(svg.getAttribute('focusable')).toBe('false');
  });

  it('is announced with its label and hidden without one', () => {
    render(
      <>
        <Icon name="shield" label="Protected" size={24} />
        <Icon name="shield" />
      </>,
    );
    const labelled = screen.getByRole('img', { name: 'Protected' });
    expect(labelled.getAttribute('width')).toBe('24');
    expect(screen.getAllByRole('img')).toHaveLength(1);
    expect(document.querySelectorAll('svg[aria-hidden="true"]')).toHaveLength(1);
  });

  it('draws an unknown name as an empty icon', () => {
    const { container } = render(<Icon name={'nonsense' as IconName} />);
    expect(container.querySelector('svg.icon')!.children).toHaveLength(0);
  });
});

describe('badges and loading', () => {
  it.each([
    ['immediate', 'Immediate (red)'],
    ['delayed', 'Delayed (yellow)'],
    ['minor', 'Minor (green)'],
    ['expectant', 'Expectant (black)'],
  ] as const)('triage %s shows its dot and text', (category, text) => {
    const { container } = render(
      <TranslatorProvider language="en">
        <TriageBadge category={category} />
      </TranslatorProvider>,
    );
    const dot = container.querySelector('.badge > .triage-dot')!;
    expect(dot.classList.contains(`triage-${category}`)).toBe(true);
    expect(dot.getAttribute('aria-hidden')).toBe('true');
    expect(container.textContent).toBe(text);
  });

  it('shows the signature state and the range flag in the current language', () => {
    const { container } = render(
      <TranslatorProvider language="uk">
        <SignatureStatus valid />
        <SignatureStatus valid={false} />
        <RangeFlagBadge flag="high" />
        <RangeFlagBadge flag="low" />
        <LoadingState label="Завантаження…" />
      </TranslatorProvider>,
    );
    expect(container.querySelector('.signature-ok')!.textContent).toBe(' Підпис перевірено');
    expect(container.querySelector('.signature-bad')!.textContent).toBe(' Не перевірено!');
    const flags = container.querySelectorAll('.badge.badge-warning');
    expect(flags[0]!.textContent).toBe('Вище норми');
    expect(flags[1]!.textContent).toBe('Нижче норми');
    expect(container.querySelector('.signature-ok svg')!.getAttribute('width')).toBe('14');
    expect(screen.getByRole('status').textContent).toBe('Завантаження…');
    expect(document.querySelector('.row.muted > .spinner[aria-hidden="true"]')).not.toBeNull();
  });
});

describe('form fields', () => {
  const describedCases = [
    { hint: undefined, error: undefined, describedBy: null, invalid: null },
    { hint: 'Hint', error: undefined, describedBy: ['hint'], invalid: null },
    { hint: undefined, error: 'Wrong', describedBy: ['error'], invalid: 'true' },
    { hint: 'Hint', error: 'Wrong', describedBy: ['hint', 'error'], invalid: 'true' },
  ];
  const framed = {
    text: (c: (typeof describedCases)[number]) => (
      <TextField label="Name" value="" onChange={() => {}} hint={c.hint} error={c.error} />
    ),
    textArea: (c: (typeof describedCases)[number]) => (
      <TextAreaField label="Name" value="" onChange={() => {}} hint={c.hint} error={c.error} />
    ),
    select: (c: (typeof describedCases)[number]) => (
      <SelectField
        label="Name"
        value=""
        options={[]}
        placeholder="…"
        onChange={() => {}}
        hint={c.hint}
        error={c.error}
      />
    ),
  };
  const describedTable = Object.entries(framed).flatMap(([control, draw]) =>
    describedCases.map((c) => ({ control, draw, ...c })),
  );
  it.each(describedTable)('$control: hint $hint and error $error describe the control', (c) => {
    render(c.draw(c));
    const input = screen.getByLabelText('Name');
    const id = input.id;
    expect(id).not.toBe('');
    const expected = c.describedBy ? c.describedBy.map((s) => `${id}-${s}`).join(' ') : null;
    expect(input.getAttribute('aria-describedby')).toBe(expected);
    expect(input.getAttribute('aria-invalid')).toBe(c.invalid);
    if (c.hint) expect(document.getElementById(`${id}-hint`)!.textContent).toBe(c.hint);
    if (c.error) expect(document.getElementById(`${id}-error`)!.className).toBe('field-error');
  });

  it('text field passes the text, its defaults and further attributes', () => {
    const onChange = vi.fn();
    const { container } = render(
      <>
        <TextField label="A" value="x" onChange={onChange} className="span-2" />
        <TextField
          label="B"
          value=""
          onChange={() => {}}
          type="number"
          min={1}
          max={60}
          inputMode="numeric"
          autoComplete="current-password"
        />
      </>,
    );
    const a = screen.getByLabelText('A') as HTMLInputElement;
    const b = screen.getByLabelText('B') as HTMLInputElement;
    expect(a.id).not.toBe(b.id);
    expect([a.type, a.getAttribute('autocomplete'), a.getAttribute('spellcheck'), a.className]).toEqual([
      'text',
      'off',
      'false',
      'input',
    ]);
    expect(container.querySelector('.field.span-2')).not.toBeNull();
    fireEvent.change(a, { target: { value: 'typed' } });
    expect(onChange).toHaveBeenCalledWith('typed');
    expect([b.type, b.min, b.max, b.getAttribute('inputmode'), b.getAttribute('autocomplete')]).toEqual([
      'number',
      '1',
      '60',
      'numeric',
      'current-password',
    ]);
  });

  it('select reports the chosen value, and the empty text for its placeholder', () => {
    const seen: string[] = [];
    function Harness() {
      const [value, setValue] = useState('b');
      return (
        <SelectField
          label="Pick"
          value={value}
          placeholder="Select…"
          options={[
            { value: 'a', label: 'Alpha' },
            { value: 'b', label: 'Beta' },
          ]}
          onChange={(v) => {
            seen.push(v);
            setValue(v);
          }}
        />
      );
    }
    render(<Harness />);
    const select = screen.getByLabelText('Pick') as HTMLSelectElement;
    expect(Array.from(select.options).map((o) => [o.value, o.text])).toEqual([
      ['', 'Select…'],
      ['a', 'Alpha'],
      ['b', 'Beta'],
    ]);
    fireEvent.change(select, { target: { value: 'a' } });
    fireEvent.change(select, { target: { value: '' } });
    expect(seen).toEqual(['a', '']);
    expect(select.className).toBe('select');
  });

  it('text area and check box report values, not events', () => {
    const onText = vi.fn();
    const onCheck = vi.fn();
    const { container } = render(
      <>
        <TextAreaField label="Note" value="" rows={4} placeholder="…" onChange={onText} />
        <CheckboxField label="Protect" hint="Keeps the window out of screenshots" checked={false} onChange={onCheck} />
      </>,
    );
    const area = screen.getByLabelText('Note') as HTMLTextAreaElement;
    expect([
      area.className,
      area.rows,
      area.placeholder,
      area.getAttribute('spellcheck'),
      area.getAttribute('autocomplete'),
    ]).toEqual(['textarea', 4, '…', 'false', 'off']);
    fireEvent.change(area, { target: { value: 'line 1\nline 2' } });
    expect(onText).toHaveBeenCalledWith('line 1\nline 2');
    const box = screen.getByLabelText('Protect') as HTMLInputElement;
    expect(box.getAttribute('aria-describedby')).toBe(`${box.id}-hint`);
    expect(container.querySelector('.checkbox > .stack-s > .field-hint')!.id).toBe(`${box.id}-hint`);
    fireEvent.click(box);
    expect(onCheck).toHaveBeenCalledWith(true);
  });
});

describe('toasts', () => {
  let show: ShowToast = () => {};
  function Grab() {
    show = useToast();
    return null;
  }
  const texts = () => Array.from(document.querySelectorAll('.toast .grow')).map((n) => n.textContent);

  beforeEach(() => {
    vi.useFakeTimers();
    render(
      <TranslatorProvider language="en">
        <ToastProvider>
          <Grab />
        </ToastProvider>
      </TranslatorProvider>,
    );
  });

  it('keeps the newest four and removes each six seconds after it appeared', () => {
    act(() => {
      for (let i = 1; i <= 4; i++) {
        show('info', `t${i}`);
        vi.advanceTimersByTime(200);
      }
    });
    act(() => show('error', 't5'));
    expect(texts()).toEqual(['t2', 't3', 't4', 't5']);
    expect(document.querySelector('.toast.toast-error')!.textContent).toContain('t5');
    // t2 appeared at 200 ms; after 6000 ms from then it goes, the rest stay.
    act(() => vi.advanceTimersByTime(6000 - 800 + 200));
    expect(texts()).toEqual(['t3', 't4', 't5']);
    act(() => vi.advanceTimersByTime(800));
    expect(texts()).toEqual([]);
  });

  it('closes by hand, and the timer of a closed toast removes nothing else', () => {
    act(() => show('success', 'first'));
    act(() => {
      fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    });
    expect(texts()).toEqual([]);
    act(() => vi.advanceTimersByTime(3000));
    act(() => show('info', 'second'));
    act(() => vi.advanceTimersByTime(3500));
    expect(texts()).toEqual(['second']);
    const region = document.querySelector('.toast-region')!;
    expect(region.getAttribute('role')).toBe('status');
    expect(region.getAttribute('aria-live')).toBe('polite');
  });

  it('does nothing outside a provider', () => {
    let outside: ShowToast | null = null;
    function Outside() {
      outside = useToast();
      return null;
    }
    render(<Outside />);
    expect(() => outside!('info', 'x')).not.toThrow();
  });
});

describe('useActivityReporter', () => {
  function Reporter({ enabled }: { enabled: boolean }) {
    useActivityReporter(enabled);
    return null;
  }

  it('sends touch at most once every 30 s of continuous activity', () => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date('2026-03-01T10:00:00Z'));
    const bridge = installBridge({ touch: () => null });
    render(<Reporter enabled />);
    const sentAt: number[] = [];
    for (let s = 0; s < 100; s++) {
      const before = bridge.count('touch');
      window.dispatchEvent(new Event(s % 2 ? 'pointermove' : 'wheel'));
      if (bridge.count('touch') > before) sentAt.push(s);
      vi.advanceTimersByTime(1000);
    }
    expect(sentAt).toEqual([0, 30, 60, 90]);
  });

  it('listens only while enabled, starts afresh when enabled again, and ignores failures', async () => {
    const bridge = installBridge({
      touch: () => {
        throw { code: 'locked' };
      },
    });
    const { rerender, unmount } = render(<Reporter enabled={false} />);
    fireEvent.keyDown(window, { key: 'a' });
    expect(bridge.count('touch')).toBe(0);
    rerender(<Reporter enabled />);
    fireEvent.pointerDown(window);
    fireEvent.keyDown(window, { key: 'a' });
    expect(bridge.count('touch')).toBe(1);
    rerender(<Reporter enabled={false} />);
    rerender(<Reporter enabled />);
    window.dispatchEvent(new Event('touchstart'));
    expect(bridge.count('touch')).toBe(2);
    unmount();
    window.dispatchEvent(new Event('pointerdown'));
    expect(bridge.count('touch')).toBe(2);
    await Promise.resolve();
  });
});
