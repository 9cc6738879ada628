// @vitest-environment node
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { ESLint } from 'eslint';
import { beforeAll, describe, expect, it } from 'vitest';

// The import boundaries of eslint.config.js, tried on small sources placed in
// each folder.
const APP = join(dirname(fileURLToPath(import.meta.url)), '..');
const eslint = new ESLint({ cwd: APP });

async function refused(file: string, source: string): Promise<number> {
  const [result] = await eslint.lintText(source, { filePath: join(APP, 'src', file) });
  return (result?.messages ?? []).filter((m) => m.ruleId === 'no-restricted-imports').length;
}

describe('import boundaries', () => {
  // Loading the TypeScript parser takes a few seconds on a busy machine.
  beforeAll(async () => {
    await refused('api/x.ts', '');
  }, 60000);

  const cases: Array<[string, string, number]> = [
    ['api/x.ts', "import { t } from '../i18n';", 1],
    ['api/x.ts', "import { Icon } from '../components/Icon';", 1],
    ['api/x.ts', "import { AppRoot } from '../app/AppRoot';", 1],
    ['api/x.ts', "import type { Settings } from './types';", 0],
    ['i18n/x.ts', "import { normalizeCommandError } from '../api/client';", 0],
    ['i18n/x.ts', "import { Icon } from '../components/Icon';", 1],
    ['records/x.ts', "import { parseTimestamp } from '../i18n';", 0],
    ['records/x.ts', "import { Icon } from '../components/Icon';", 1],
    ['components/x.tsx', "import { checkTextField } from '../records/checks';", 0],
    ['components/x.tsx', "import { useSession } from '../app/session';", 1],
    ['components/x.tsx', "import { SignInScreen } from '../screens/SignInScreen';", 1],
    ['components/x.tsx', "import { backendApi } from '../api/client';", 0],
    ['screens/x.tsx', "import { useSession } from '../app/session';", 0],
    ['screens/x.tsx', "import { Dialog } from '../components/Dialog';", 0],
    ['screens/x.tsx', "import { backendApi, invokeCommand } from '../api/client';", 1],
    ['screens/x.tsx', "import { installBridge } from '../test/bridge';", 1],
    ['screens/x.test.tsx', "import { installBridge } from '../test/bridge';", 0],
    ['shared/x.tsx', "import { useCommandResource } from '../app/useCommandResource';", 0],
    ['shared/x.tsx', "import { Icon } from '../components/Icon';", 0],
    ['shared/x.tsx', "import { PatientListPage } from '../screens/PatientListPage';", 1],
    ['shared/x.tsx', "import { backendApi, invokeCommand } from '../api/client';", 1],
    ['screens/vitals/x.tsx', "import { RecordCard } from '../../shared/RecordCard';", 0],
    ['screens/vitals/x.tsx', "import { OverviewSection } from '../chart/OverviewSection';", 1],
    ['screens/chart/x.tsx', "import { VitalsSection } from '../vitals/VitalsSection';", 0],
  ];
  it.each(cases)('in src/%s, %s is refused %d time(s)', async (file, source, count) => {
    expect(await refused(file, source)).toBe(count);
  });
});
