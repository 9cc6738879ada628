import { cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { getTranslator, TranslatorProvider, useTranslator, type Language } from './index';

function Probe() {
  const tr = useTranslator();
  return <p data-testid="probe">{`${tr.lang}:${tr.t('common.cancel')}`}</p>;
}

afterEach(cleanup);

describe('TranslatorProvider', () => {
  it('gives the Ukrainian translator without a provider', () => {
    render(<Probe />);
    expect(screen.getByTestId('probe').textContent).toBe('uk:Скасувати');
  });

  it('gives the cached translator of its language and redraws when it changes', () => {
    let seen: unknown;
    function Capture() {
      // The probe hands the translator of each render to the test; nothing renders from it.
      // eslint-disable-next-line react-hooks/globals
      seen = useTranslator();
      return null;
    }
    const tree = (language: Language) => (
      <TranslatorProvider language={language}>
        <Probe />
        <Capture />
      </TranslatorProvider>
    );
    const { rerender } = render(tree('en'));
    expect(screen.getByTestId('probe').textContent).toBe('en:Cancel');
    expect(seen).toBe(getTranslator('en'));
    rerender(tree('uk'));
    expect(screen.getByTestId('probe').textContent).toBe('uk:Скасувати');
    expect(seen).toBe(getTranslator('uk'));
  });
});
