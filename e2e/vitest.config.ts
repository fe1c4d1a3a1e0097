import { fileURLToPath } from 'node:url'
import { defineConfig } from 'vitest/config'
import { pageDefines } from '../build-defines.ts'

// End-to-end tests against the built programs; run with
// `npx vitest run -c e2e/vitest.config.ts`.
export default defineConfig({
  define: pageDefines,
  test: {
    root: fileURLToPath(new URL('..', import.meta.url)),
    include: ['e2e/**/*.test.ts'],
    environment: 'node',
    testTimeout: 60000,
    hookTimeout: 60000,
    // The window tests own the display; one file at a time keeps runs steady.
    fileParallelism: false,
  },
})
