/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// Font files come from the variable font packages as
// "wix-madefor-<family>-<subset>-wght-normal.woff2"; the bundle names them by
// subset alone ("cyrillic-ext-<hash>.woff2"), the hash telling the families apart.
function assetName(name: string | undefined): string {
  const base = name ?? 'asset';
  const font = /^wix-madefor-(?:text|display)-(.+)-wght-normal\.woff2$/.exec(base);
  if (font) return `assets/${font[1]}-[hash][extname]`;
  // The one style sheet is named after the page's entry, like the script.
  if (base.endsWith('.css')) return 'assets/index-[hash][extname]';
  return 'assets/[name]-[hash][extname]';
}

export default defineConfig({
  plugins: [react()],
  base: '/',
  server: { port: 1420, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The page's content security policy forbids data: fonts and inline styles:
    // every asset is a file of its own.
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    sourcemap: false,
    target: 'es2022',
    rolldownOptions: {
      output: {
        // One script bundle: nothing is loaded later.
        codeSplitting: false,
        entryFileNames: 'assets/index-[hash].js',
        assetFileNames: (info) => assetName(info.names?.[0] ?? info.name),
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    css: false,
    restoreMocks: true,
    // The first test of a file also pays for loading the file's modules into a fresh jsdom,
    // which on a busy two-core machine can take longer than the default 5 s.
    testTimeout: 30000,
  },
});
