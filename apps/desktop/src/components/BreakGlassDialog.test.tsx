import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { CommandError } from '../api/types';
import { TranslatorProvider, type Language } from '../i18n';
import { commandError } from '../test/bridge';
import { BreakGlassDialog, type BreakGlassDialogProps } from './BreakGlassDialog';

afterEach(cleanup);

function open(props: Partial<BreakGlassDialogProps> = {}, language: Language = 'en') {
  const onSubmit = vi.fn();
  const onCancel = vi.fn();
  const all = { patientName: 'Petro Bondarenko', onSubmit, onCancel, ...props };
  const utils = render(
    <TranslatorProvider language={language}>
      <BreakGlassDialog {...all} />
    </TranslatorProvider>,
  );
  const rerender = (next: Partial<BreakGlassDialogProps>) =>
    utils.rerender(
      <TranslatorProvider language={language}>
        <BreakGlassDialog {...all} {...next} />
      </TranslatorProvider>,
    );
  return { onSubmit, onCancel, rerender };
}

const field = (label: string) => screen.getByLabelText(label) as HTMLTextAreaElement;
const submitButton = (name = 'Get access') => screen.getByRole('button', { name }) as HTMLButtonElement;
const type = (text: string) => fireEvent.change(field('Justification'), { target: { value: text } });

describe('BreakGlassDialog', () => {
  it('shows the patient, the warning, the four reasons and the duration, as an alert dialog', () => {
    open();
    const dialog = screen.getByRole('alertdialog', { name: 'Break-glass access' });
    expect(dialog.querySelector('.patient-name')!.textContent).toBe('Petro Bondarenko');
    expect(dialog.querySelector('.alert-inline.warning')!.textContent).toContain(
      'This patient is not in your department.',
    );
    const select = screen.getByLabelText('Reason') as HTMLSelectElement;
    expect(Array.from(select.options).map((o) => [o.value, o.text])).toEqual([
      ['emergencyCare', 'Emergency care'],
      ['consultationRequested', 'Consultation requested'],
      ['continuityOfCare', 'Continuity of care'],
      ['other', 'Other reason'],
    ]);
    expect(select.value).toBe('emergencyCare');
    expect(field('Justification').rows).toBe(3);
    expect(dialog.textContent).toContain('Access lasts 60 minutes.');
  });

  it('counts the characters still missing after trimming and keeps the button off until ten', () => {
    open();
    expect(document.querySelector('.field-hint')!.textContent).toBe(
      'Describe the clinical situation — at least 10 characters. 10 more characters',
    );
    type(`${' '.repeat(10)}abcdefghi`);
    expect(document.querySelector('.field-hint')!.textContent).toMatch(/ 1 more character$/);
    expect(submitButton().disabled).toBe(true);
    fireEvent.submit(document.querySelector('form')!);
    type('abcdefghij');
    expect(document.querySelector('.field-hint')!.textContent).toBe(
      'Describe the clinical situation — at least 10 characters.',
    );
    expect(submitButton().disabled).toBe(false);
  });

  it('counts in Ukrainian plural forms', () => {
    open({}, 'uk');
    const type = (text: string) => fireEvent.change(field('Обґрунтування'), { target: { value: text } });
    type('абвгдеж');
    expect(document.querySelector('.field-hint')!.textContent).toMatch(/Ще 3 символи$/);
    type('абвгде');
    expect(document.querySelector('.field-hint')!.textContent).toMatch(/Ще 4 символи$/);
    type('аб');
    expect(document.querySelector('.field-hint')!.textContent).toMatch(/Ще 8 символів$/);
    type('абвгдежзі');
    expect(document.querySelector('.field-hint')!.textContent).toMatch(/Ще 1 символ$/);
  });

  it('refuses line breaks, bidirectional marks and more than 500 characters under the field', () => {
    open();
    for (const [text, message] of [
      ['patient is\nunconscious', 'Contains control characters.'],
      ['patient is unconscious\u200f', 'Contains control characters.'],
      ['x'.repeat(501), 'Too long.'],
    ]) {
      type(text!);
      expect(screen.getByLabelText('Justification').getAttribute('aria-invalid')).toBe('true');
      expect(document.querySelector('.field-error')!.textContent).toBe(message);
      expect(submitButton().disabled).toBe(true);
    }
  });

  it('sends the chosen reason and the trimmed justification, and ignores an empty choice', () => {
    const { onSubmit } = open({ defaultReason: 'consultationRequested' });
    const select = screen.getByLabelText('Reason');
    fireEvent.change(select, { target: { value: '' } });
    expect((select as HTMLSelectElement).value).toBe('consultationRequested');
    fireEvent.change(select, { target: { value: 'other' } });
    type('  asked by the surgeon  ');
    fireEvent.click(submitButton());
    expect(onSubmit).toHaveBeenCalledWith({ reason: 'other', justification: 'asked by the surgeon' });
  });

  it('shows a refused justification under the field and any other failure with its code, keeping the text', () => {
    const { rerender } = open();
    type('unconscious on arrival');
    const invalid: CommandError = commandError('invalid', { field: 'justification', reason: 'at least 10 characters' });
    rerender({ error: invalid });
    expect(document.querySelector('.field-error')!.textContent).toBe('At least 10 characters.');
    expect(screen.queryByRole('alert')).toBeNull();
    rerender({ error: commandError('forbidden') });
    expect(screen.getByRole('alert').textContent).toBe('Your role does not permit this. (code: forbidden)');
    expect(document.querySelector('.field-error')).toBeNull();
    expect(field('Justification').value).toBe('unconscious on arrival');
  });

  it('drops a refusal under the field once the justification is edited, until the next refusal', () => {
    const { rerender } = open();
    type('unconscious on arrival');
    rerender({ error: commandError('invalid', { field: 'justification', reason: 'at least 10 characters' }) });
    expect(document.querySelector('.field-error')!.textContent).toBe('At least 10 characters.');
    type('unconscious on arrival, no relatives');
    expect(document.querySelector('.field-error')).toBeNull();
    rerender({ error: commandError('invalid', { field: 'justification', reason: 'at least 10 characters' }) });
    expect(document.querySelector('.field-error')!.textContent).toBe('At least 10 characters.');
  });

  it('while busy sends nothing and cannot be cancelled; otherwise Escape and Cancel cancel', () => {
    const { onSubmit, onCancel, rerender } = open();
    type('unconscious on arrival');
    rerender({ busy: true });
    expect(submitButton().disabled).toBe(true);
    expect((screen.getByRole('button', { name: 'Cancel' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.submit(document.querySelector('form')!);
    fireEvent.keyDown(screen.getByRole('alertdialog'), { key: 'Escape' });
    expect(onSubmit).not.toHaveBeenCalled();
    expect(onCancel).not.toHaveBeenCalled();
    rerender({ busy: false });
    fireEvent.keyDown(screen.getByRole('alertdialog'), { key: 'Escape' });
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(onCancel).toHaveBeenCalledTimes(2);
  });
});
