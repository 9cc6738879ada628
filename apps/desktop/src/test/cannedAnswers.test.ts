import { describe, expect, it } from 'vitest';

import commands from '../../shell/commands.json';
import { chartAnswers } from '../../e2e/chartAnswers.mjs';
import { answerDifference } from './answerCheck';
import fixtures from './fixtures.json';

const RESULTS: Record<string, string> = Object.fromEntries(commands.commands.map((c) => [c.name, c.result]));

describe('the canned answers of the tests', () => {
  it('the shared fixtures are written as the shell describes its answers', () => {
    expect(answerDifference(fixtures.session, 'SessionInfo')).toBe('');
    expect(answerDifference(fixtures.vault, 'VaultStatus')).toBe('');
    expect(answerDifference(fixtures.noVault, 'VaultStatus')).toBe('');
    expect(answerDifference(fixtures.enDark, 'Settings')).toBe('');
  });

  it("the browser checks' chart answers are each their command's described result", () => {
    const answers = chartAnswers(fixtures.session);
    const names = Object.keys(answers);
    expect(names.length).toBeGreaterThan(5);
    for (const name of names) {
      expect(RESULTS[name], name).toBeDefined();
      expect(answerDifference(answers[name], RESULTS[name], name)).toBe('');
    }
  });

  it('finds a canned answer that drifted from the description, where it drifted', () => {
    const chart = chartAnswers(fixtures.session).open_chart as { records: Array<Record<string, unknown>> };
    const cases: Array<[string, unknown, string, string]> = [
      ['as described', { saved: true, fileName: null }, 'ExportResult', ''],
      ['a renamed key', { saved: true, filename: null }, 'ExportResult', 'ExportResult.filename: not described'],
      ['a key left out', { saved: true }, 'ExportResult', 'ExportResult.fileName: missing'],
      [
        'another JSON type',
        { saved: 'yes', fileName: null },
        'ExportResult',
        'ExportResult.saved: string, described boolean',
      ],
      ['a null where none is allowed', { saved: null, fileName: null }, 'ExportResult', 'ExportResult.saved: null'],
      ['null for a nullable result', null, 'BackupRunSummary | null', ''],
      [
        'a later record of a chart',
        { ...chart, records: [chart.records[0], { ...chart.records[1], signature: true }] },
        'Chart',
        'Chart.records[1].signature: not described',
      ],
      [
        'an item of a page',
        { items: [{ id: 'x' }], nextCursor: null, total: 1 },
        'Page<PatientListItem>',
        'Page<PatientListItem>.items[0].fullName: missing',
      ],
    ];
    for (const [what, value, type, difference] of cases) expect(answerDifference(value, type), what).toBe(difference);
  });
});
