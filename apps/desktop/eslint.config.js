// The import boundaries of the interface's folders. Lower layers never reach
// up: the command client (api) stands alone; texts (i18n) know only the
// client; the record functions (records) the client and the texts; shared
// controls (components) those three; the parts several screens share (shared)
// those and the root (app), never a screen; the root and the screens use all
// of these. A section the chart hosts (vitals) never reaches back into the
// chart: what both need lives in shared. Screens call the back end
// through `backendApi`, never `invokeCommand`, and only tests use src/test.
//
// Beside the boundaries: typescript-eslint's recommended rules and the rules of
// hooks (eslint-plugin-react-hooks), the compiler-derived ones included. One is
// left out: react-hooks/set-state-in-effect, which asks that state reset when
// a key changes be derived during render; the screens reset their loading
// state in the effect that starts the load, which costs a render and is
// correct. Formatting is Prettier's (.prettierrc.json): `npm run format`
// applies it, `npm run format:check` checks it.
import tsParser from '@typescript-eslint/parser';
import reactHooks from 'eslint-plugin-react-hooks';
import tseslint from 'typescript-eslint';

const folder = (names) => ({
  regex: `(^|/)(${names.join('|')})(/.*)?$`,
  message: 'This folder may not import from that layer.',
});
const testHelpers = { regex: '(^|/)test(/.*)?$', message: 'Only tests use the test helpers.' };
const rawInvoke = {
  regex: '(^|/)api/client$',
  importNames: ['invokeCommand'],
  message: 'Call the back end through backendApi.',
};

const boundaries = (...patterns) => ({
  'no-restricted-imports': ['error', { patterns }],
});

export default [
  { ignores: ['dist/**', 'node_modules/**'] },
  {
    files: ['src/**/*.{ts,tsx}'],
    languageOptions: {
      parser: tsParser,
      parserOptions: { ecmaFeatures: { jsx: true }, sourceType: 'module' },
    },
    linterOptions: { reportUnusedDisableDirectives: 'error' },
  },
  ...tseslint.configs.recommended.map((config) => ({ ...config, files: ['src/**/*.{ts,tsx}'] })),
  {
    files: ['src/**/*.{ts,tsx}'],
    plugins: { 'react-hooks': reactHooks },
    rules: {
      ...reactHooks.configs['recommended-latest'].rules,
      'react-hooks/exhaustive-deps': 'error',
      'react-hooks/set-state-in-effect': 'off',
    },
  },
  { files: ['src/api/**/*.{ts,tsx}'], rules: boundaries(folder(['app', 'components', 'i18n', 'screens']), testHelpers) },
  { files: ['src/i18n/**/*.{ts,tsx}'], rules: boundaries(folder(['app', 'components', 'screens']), testHelpers, rawInvoke) },
  { files: ['src/records/**/*.{ts,tsx}'], rules: boundaries(folder(['app', 'components', 'screens']), testHelpers, rawInvoke) },
  { files: ['src/components/**/*.{ts,tsx}'], rules: boundaries(folder(['app', 'screens']), testHelpers, rawInvoke) },
  { files: ['src/shared/**/*.{ts,tsx}'], rules: boundaries(folder(['screens']), testHelpers, rawInvoke) },
  { files: ['src/app/**/*.{ts,tsx}', 'src/screens/**/*.{ts,tsx}'], rules: boundaries(testHelpers, rawInvoke) },
  { files: ['src/screens/vitals/**/*.{ts,tsx}'], rules: boundaries(folder(['chart']), testHelpers, rawInvoke) },
  { files: ['src/**/*.test.{ts,tsx}', 'src/test/**/*.{ts,tsx}'], rules: { 'no-restricted-imports': 'off' } },
];
