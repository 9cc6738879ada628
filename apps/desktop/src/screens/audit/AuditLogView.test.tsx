import { cleanup, fireEvent, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { AuditEntryView, AuditVerification, Page } from '../../api/types';
import { commandError, deferred, installBridge, removeBridge } from '../../test/bridge';
import { flush, renderScreen } from '../../test/render';
import { AuditLogView } from './AuditLogView';

vi.setConfig({ testTimeout: 30_000 });

afterEach(() => {
  cleanup();
  removeBridge();
});

const FINGERPRINT = 'ab12cd34ef56ab78cd90ef12ab34cd56ef78ab90cd12ef34ab56cd78ef90ab12';

function entry(seq: number, extra: Partial<AuditEntryView> = {}): AuditEntryView {
  return {
    seq,
    at: '2026-03-01T10:00:00Z',
    action: 'chart.opened',
    actor: { id: 'u1', displayName: 'Dr Olena Koval', role: 'doctor' },
    patientId: null,
    patientName: null,
    recordId: null,
    detail: null,
    signerFingerprint: FINGERPRINT,
    verified: true,
    subject: null,
    ...extra,
  };
}

/** The pages the back end gives for a log of `count` entries. */
function logOf(count: number) {
  return (args: Record<string, unknown>): Page<AuditEntryView> => {
    const before = args.before as number | null;
    const limit = args.limit as number;
    const start = before === null ? count : Math.min(before - 1, count);
    const items: AuditEntryView[] = [];
    for (let seq = start; seq >= 1 && items.length < limit; seq--) items.push(entry(seq));
    return { items, nextCursor: items.length === limit ? String(items[items.length - 1]!.seq) : null, total: count };
  };
}

function pageOf(items: AuditEntryView[]): Page<AuditEntryView> {
  return { items, nextCursor: null, total: items.length };
}

type Handler = (args: Record<string, unknown>) => unknown;

async function show(handlers: Record<string, Handler>, language: 'en' | 'uk' = 'en') {
  const bridge = installBridge(handlers);
  const utils = renderScreen(<AuditLogView />, { language });
  await flush();
  return { ...utils, bridge };
}

const seqs = () =>
  Array.from(document.querySelectorAll('tbody tr')).map((row) => Number(row.querySelector('td')!.textContent));
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const pager = () => screen.getByRole('navigation', { name: 'Audit log pages' });

describe('AuditLogView paging', () => {
  it('walks a log of 120 entries in pages of 50 and back', async () => {
    const { bridge } = await show({ audit_page: logOf(120) });
    expect(bridge.calls[0]).toEqual({ command: 'audit_page', args: { before: null, limit: 50 } });
    expect(seqs()).toHaveLength(50);
    expect([seqs()[0], seqs()[49]]).toEqual([120, 71]);
    expect(pager().textContent).toContain('Entries #71–120 of 120');
    expect(button('Newer').disabled).toBe(true);

    fireEvent.click(button('Older'));
    await flush();
    expect(bridge.calls.at(-1)!.args).toEqual({ before: 71, limit: 50 });
    expect([seqs()[0], seqs().at(-1)]).toEqual([70, 21]);

    fireEvent.click(button('Older'));
    await flush();
    expect([seqs()[0], seqs().at(-1)]).toEqual([20, 1]);
    expect(pager().textContent).toContain('Entries #1–20 of 120');
    expect(button('Older').disabled).toBe(true);
    expect(button('Newer').disabled).toBe(false);

    fireEvent.click(button('Newer'));
    await flush();
    fireEvent.click(button('Newer'));
    await flush();
    expect([seqs()[0], seqs().at(-1)]).toEqual([120, 71]);
    expect(button('Newer').disabled).toBe(true);
    // Every page is fetched afresh when it comes back on top.
    expect(bridge.count('audit_page')).toBe(5);
  });

  it('leads from a full last page of exactly 100 entries to an empty page', async () => {
    await show({ audit_page: logOf(100) });
    fireEvent.click(button('Older'));
    await flush();
    expect(button('Older').disabled).toBe(false);
    fireEvent.click(button('Older'));
    await flush();
    expect(screen.getByText('The log is empty.').className).toBe('empty');
    expect(pager().textContent).not.toContain('Entries');
    expect(button('Older').disabled).toBe(true);
    expect(button('Newer').disabled).toBe(false);
  });

  it('shows loading while a page is on its way and no pager', async () => {
    const answer = deferred<Page<AuditEntryView>>();
    await show({ audit_page: () => answer.promise });
    expect(document.querySelector('.card [role="status"]')!.textContent).toBe('Loading…');
    expect(document.querySelector('.card')!.getAttribute('aria-busy')).toBe('true');
    expect(screen.queryByRole('navigation')).toBeNull();
    answer.resolve(pageOf([entry(1)]));
    await flush();
    expect(document.querySelector('.card')!.getAttribute('aria-busy')).toBe('false');
    expect(pager()).toBeTruthy();
  });

  it('shows a failed page with its code and no pager; locked ends the session view', async () => {
    const { context } = await show({
      audit_page: () => {
        throw commandError('forbidden');
      },
    });
    expect(screen.getByRole('alert').textContent).toMatch(/\(code: forbidden\)$/);
    expect(screen.queryByRole('navigation')).toBeNull();
    expect(context.sessionLost).not.toHaveBeenCalled();

    cleanup();
    const locked = await show({
      audit_page: () => {
        throw commandError('locked');
      },
    });
    expect(locked.context.sessionLost).toHaveBeenCalledTimes(1);
  });
});

describe('AuditLogView rows', () => {
  it('draws each column as the back end sent it', async () => {
    await show({
      audit_page: () =>
        pageOf([
          entry(5, { action: 'chart.break_glass', patientName: 'Petrenko Ivan', detail: 'reason=emergency' }),
          entry(4, { action: 'integrity.alert', actor: null, patientId: '0123456789abcdef', verified: false }),
          entry(3, { action: 'made.up', actor: { id: 'u2', displayName: 'Admin Anna', role: null } }),
          entry(2, { action: 'settings.changed', detail: 'contentProtection=off' }),
          entry(1, { action: 'settings.changed', detail: 'updateChannel=beta, updateChecks=off' }),
        ]),
    });
    const rows = Array.from(document.querySelectorAll('tbody tr'));
    const cells = (i: number) => Array.from(rows[i]!.querySelectorAll('td'));

    expect(rows[0]!.querySelector('.badge')!.className).toBe('badge badge-warning');
    expect(rows[0]!.querySelector('.badge')!.textContent).toBe('Break-glass access');
    expect(cells(0)[3]!.textContent).toBe('Dr Olena KovalDoctor');
    expect(cells(0)[4]!.textContent).toBe('Petrenko Ivan');
    expect(cells(0)[5]!.textContent).toBe('reason=emergency');
    const code = cells(0)[6]!.querySelector('code.fingerprint')!;
    expect(code.textContent).toBe(FINGERPRINT.slice(0, 16));
    expect(code.getAttribute('title')).toBe(FINGERPRINT);

    expect(rows[1]!.querySelector('.badge')!.className).toBe('badge badge-warning');
    expect(cells(1)[3]!.querySelector('.muted')!.textContent).toBe('System');
    const unverified = cells(1)[3]!.querySelector('.badge-danger')!;
    expect(unverified.textContent).toBe('Unverified');
    expect(unverified.getAttribute('title')).toMatch(
      /break in the chain, or signed by a member who didn't hold the role or access/,
    );
    expect(cells(1)[4]!.textContent).toBe('01234567');
    expect(cells(1)[5]!.textContent).toBe('—');

    expect(rows[2]!.querySelector('.badge')!.className).toBe('badge');
    expect(rows[2]!.querySelector('.badge')!.textContent).toBe('made.up');
    expect(cells(2)[3]!.textContent).toBe('Admin Anna');
    expect(cells(2)[4]!.textContent).toBe('—');
    expect(rows[2]!.querySelector('.badge-danger')).toBeNull();

    expect(rows[3]!.querySelector('.badge')!.textContent).toBe('Device protection weakened');
    expect(rows[4]!.querySelector('.badge')!.textContent).toBe('Update settings changed');
  });

  it('renders a hostile detail as text, never as markup', async () => {
    const hostile = '<img src=x onerror="window.__pwned=1"><b>bold</b>';
    await show({ audit_page: () => pageOf([entry(1, { detail: hostile, patientName: '<i>x</i>' })]) });
    const detail = document.querySelector('td.audit-detail')!;
    expect(detail.textContent).toBe(hostile);
    expect(detail.children).toHaveLength(0);
    expect(document.querySelector('tbody img, tbody b, tbody i')).toBeNull();
  });

  it('reads in Ukrainian, the Unverified hint and the update label too', async () => {
    await show(
      {
        audit_page: () =>
          pageOf([
            entry(2, { verified: false, action: 'settings.changed', detail: 'updateChecks=on' }),
            entry(1, { actor: null }),
          ]),
      },
      'uk',
    );
    expect(screen.getByRole('heading').textContent).toBe('Журнал аудиту');
    expect(document.querySelector('.badge')!.textContent).toBe('Змінено налаштування оновлень');
    const unverified = document.querySelector('.badge-danger')!;
    expect(unverified.textContent).toBe('Не перевірено');
    expect(unverified.getAttribute('title')).toMatch(
      /^Запис після розриву ланцюжка або підписаний працівником без потрібної ролі/,
    );
    expect(screen.getByText('Система')).toBeTruthy();
    expect(screen.getByRole('navigation', { name: 'Сторінки журналу' }).textContent).toContain('Записи №1–2 із 2');
  });
});

describe('AuditLogView failed sign-ins and details in words', () => {
  const RECORDER = { id: 'u9', displayName: 'Ivan Petrenko', role: 'admin' as const };
  const TRIED = { id: 'u1', displayName: 'Olena Kovalenko', role: 'nurse' as const };
  const ATTEMPT = '2026-03-01T09:58:00Z';
  const failed = (seq: number, subject: AuditEntryView['subject'], detail: string | null) =>
    entry(seq, { action: 'session.login_failed', actor: RECORDER, subject, detail });

  it('names the member whose account was tried, or an unknown user name, never the recorder', async () => {
    const slot = 'ab'.repeat(32);
    await show({
      audit_page: () =>
        pageOf([
          entry(5, { action: 'session.unlocked', actor: RECORDER, at: ATTEMPT }),
          failed(4, TRIED, `{"atMs":${Date.parse(ATTEMPT)},"slot":"${slot}"}`),
          failed(3, null, `{"atMs":${Date.parse(ATTEMPT)},"slot":null}`),
          failed(2, null, 'not json'),
          failed(1, TRIED, null),
        ]),
    });
    const rows = Array.from(document.querySelectorAll('tbody tr'));
    const cells = (i: number) => Array.from(rows[i]!.querySelectorAll('td'));
    const attemptTime = cells(0)[1]!.textContent;

    expect(rows[1]!.querySelector('.badge')!.textContent).toBe('Failed sign-in');
    expect(cells(1)[3]!.textContent).toBe('Olena KovalenkoNurse');
    expect(cells(1)[5]!.textContent).toBe(attemptTime);
    expect(cells(2)[3]!.querySelector('.muted')!.textContent).toBe('unknown user name');
    expect(cells(2)[5]!.textContent).toBe(attemptTime);
    expect(cells(3)[5]!.textContent).toBe('not json');
    expect(cells(4)[3]!.textContent).toBe('Olena KovalenkoNurse');
    expect(cells(4)[5]!.textContent).toBe('—');
    for (const i of [1, 2, 3, 4]) expect(rows[i]!.textContent).not.toContain('Ivan Petrenko');
    // The sign-in that recorded them still names its own member.
    expect(cells(0)[3]!.textContent).toBe('Ivan PetrenkoAdministrator');
  });

  it('shows break-glass reasons and alert codes by their labels, record changes without hashes', async () => {
    const change = `{"version":"0190f5a2-7c3b-7def-8a12-3456789abcde","content":"${'c'.repeat(64)}"}`;
    await show({
      audit_page: () =>
        pageOf([
          entry(8, { action: 'chart.break_glass', detail: 'consultation_requested: Transferred from ICU: check' }),
          entry(7, { action: 'chart.break_glass', detail: 'emergency_care' }),
          entry(6, { action: 'chart.break_glass', detail: 'made_up: text' }),
          entry(5, { action: 'integrity.alert', detail: 'witness_invalid' }),
          entry(4, { action: 'integrity.alert', detail: 'made_up' }),
          entry(3, { action: 'record.amended', detail: change }),
          entry(2, { action: 'record.entered_in_error', detail: change }),
          entry(1, { action: 'audit.verified', detail: 'failed at 7' }),
        ]),
    });
    const details = Array.from(document.querySelectorAll('td.audit-detail'));
    expect(details.map((d) => d.textContent)).toEqual([
      'Consultation requested: Transferred from ICU: check',
      'Emergency care',
      'made_up: text',
      "The rollback witness held records that aren't valid (forged, damaged or from another vault); they were set aside.",
      'made_up',
      '—',
      '—',
      'failed at 7',
    ]);
    // The stored change detail stays at hand as the cell's tooltip.
    expect(details[5]!.querySelector('[title]')!.getAttribute('title')).toBe(change);
  });

  it('reads the new texts in Ukrainian', async () => {
    await show(
      {
        audit_page: () =>
          pageOf([
            failed(3, null, '{"atMs":0,"slot":null}'),
            entry(2, { action: 'chart.break_glass', detail: 'continuity_of_care: планова передача' }),
            entry(1, { action: 'integrity.alert', detail: 'audit_chain_broken' }),
          ]),
      },
      'uk',
    );
    const details = Array.from(document.querySelectorAll('td.audit-detail')).map((d) => d.textContent);
    expect(screen.getByText("невідоме ім'я користувача")).toBeTruthy();
    expect(details[1]).toBe('Наступність лікування: планова передача');
    expect(details[2]).toBe('Ланцюжок журналу аудиту пошкоджено.');
  });
});

describe('AuditLogView verification', () => {
  it('shows an intact chain, then clears the line while a new run is busy', async () => {
    let answer = deferred<AuditVerification>();
    const { bridge } = await show({ audit_page: logOf(3), verify_audit: () => answer.promise });
    fireEvent.click(button('Verify chain'));
    expect(button('Verifying…').disabled).toBe(true);
    answer.resolve({
      ok: true,
      entriesChecked: 3,
      failureSeq: null,
      failureReason: null,
      fileDamaged: false,
      damagedPages: [],
    });
    await flush();
    expect(document.querySelector('.alert-inline.success[role="status"]')!.textContent).toBe(
      'Chain intact: 3 entries checked.',
    );
    expect(button('Verify chain').disabled).toBe(false);

    answer = deferred<AuditVerification>();
    fireEvent.click(button('Verify chain'));
    expect(screen.queryByText(/Chain intact/)).toBeNull();
    answer.resolve({
      ok: true,
      entriesChecked: 1,
      failureSeq: null,
      failureReason: null,
      fileDamaged: false,
      damagedPages: [],
    });
    await flush();
    expect(document.querySelector('.alert-inline.success[role="status"]')!.textContent).toBe(
      'Chain intact: 1 entry checked.',
    );
    // The page list is not fetched again after a verification.
    expect(bridge.count('audit_page')).toBe(1);
    expect(bridge.count('verify_audit')).toBe(2);
  });

  it('shows a broken chain with its entry and the reason as it came, or "?"', async () => {
    const results: AuditVerification[] = [
      {
        ok: false,
        entriesChecked: 7,
        failureSeq: 7,
        failureReason: '<b>hash mismatch</b>',
        fileDamaged: false,
        damagedPages: [],
      },
      { ok: false, entriesChecked: 0, failureSeq: null, failureReason: null, fileDamaged: false, damagedPages: [] },
    ];
    await show({ audit_page: logOf(3), verify_audit: () => results.shift() });
    fireEvent.click(button('Verify chain'));
    await flush();
    const line = screen.getByRole('alert');
    expect(line.textContent).toBe('Chain broken at entry #7: <b>hash mismatch</b>');
    expect(line.querySelector('b')).toBeNull();

    fireEvent.click(button('Verify chain'));
    await flush();
    expect(screen.getByRole('alert').textContent).toBe('Chain broken at entry #?: ');
  });

  it('lists the damaged pages the check of the file found, beside a broken chain too, in both languages', async () => {
    const damaged = { fileDamaged: true, damagedPages: [5, 12] };
    const results: AuditVerification[] = [
      { ok: false, entriesChecked: 9, failureSeq: null, failureReason: null, ...damaged },
      { ok: false, entriesChecked: 9, failureSeq: 4, failureReason: 'hash mismatch', ...damaged },
      { ok: false, entriesChecked: 9, failureSeq: null, failureReason: null, fileDamaged: true, damagedPages: [] },
    ];
    const { context } = await show({ audit_page: logOf(3), verify_audit: () => results.shift() });
    fireEvent.click(button('Verify chain'));
    await flush();
    expect(screen.getByTestId('verify-damaged-pages').textContent).toBe(
      "The vault file is damaged: page(s) 5, 12 can't be read. Restore the latest backup.",
    );
    expect(screen.queryByText(/Chain intact/)).toBeNull();
    expect(screen.queryByText(/Chain broken/)).toBeNull();
    // The banner is told to read the alert the verification raised.
    expect(context.refreshAlerts).toHaveBeenCalledTimes(1);

    fireEvent.click(button('Verify chain'));
    await flush();
    expect(screen.getAllByRole('alert').map((a) => a.textContent)).toEqual([
      'Chain broken at entry #4: hash mismatch',
      "The vault file is damaged: page(s) 5, 12 can't be read. Restore the latest backup.",
    ]);

    fireEvent.click(button('Verify chain'));
    await flush();
    expect(screen.getByTestId('verify-damaged-pages').textContent).toBe(
      'The vault file is damaged. Restore the latest backup.',
    );
  });

  it('names the damaged pages in Ukrainian', async () => {
    await show(
      {
        audit_page: logOf(1),
        verify_audit: () => ({
          ok: false,
          entriesChecked: 1,
          failureSeq: null,
          failureReason: null,
          fileDamaged: true,
          damagedPages: [7],
        }),
      },
      'uk',
    );
    fireEvent.click(button('Перевірити ланцюжок'));
    await flush();
    expect(screen.getByTestId('verify-damaged-pages').textContent).toBe(
      'Файл сховища пошкоджено: сторінки 7 неможливо прочитати. Відновіть останню резервну копію.',
    );
  });

  it('shows a failed verification; locked ends the session view', async () => {
    const codes = ['forbidden', 'locked'];
    const { context } = await show({
      audit_page: logOf(1),
      verify_audit: () => {
        throw commandError(codes.shift()!);
      },
    });
    fireEvent.click(button('Verify chain'));
    await flush();
    expect(screen.getByRole('alert').textContent).toMatch(/\(code: forbidden\)$/);
    expect(context.sessionLost).not.toHaveBeenCalled();
    fireEvent.click(button('Verify chain'));
    await flush();
    expect(context.sessionLost).toHaveBeenCalledTimes(1);
    expect(screen.getByRole('alert').textContent).toMatch(/\(code: locked\)$/);
    expect(button('Verify chain').disabled).toBe(false);
  });
});
