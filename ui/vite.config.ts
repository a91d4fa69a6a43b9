import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';

// The desktop build embeds dist/ and serves it from the root of its own origin, so asset paths
// are rooted ("/assets/…"); pictures stay separate files, never inlined data URLs.
export default defineConfig({
  plugins: [react(), tailwindcss()],
  base: '/',
  server: { port: 1420, strictPort: true },
  build: {
    outDir: 'dist',
    // The syntax level the page has always been built for; newer bundlers make it their default.
    target: ['chrome111', 'edge111', 'firefox114', 'safari16.4', 'ios16.4'],
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    // One script module by design, read from the executable rather than over a network: the
    // default 500 kB warns of a split the page never makes; past 1 MiB it is worth a look.
    chunkSizeWarningLimit: 1024,
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}', 'scripts/**/*.test.mjs'],
    setupFiles: ['src/testing/setup.ts'],
    // A test that hangs still fails; 5 s is too short for the slower ones on a loaded machine.
    testTimeout: 20_000,
  },
});
