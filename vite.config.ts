import { fileURLToPath } from 'node:url'
import vue from '@vitejs/plugin-vue'
import { defineConfig } from 'vitest/config'
import { pageDefines } from './build-defines.ts'

const here = (path: string) => fileURLToPath(new URL(path, import.meta.url))

// The entry page lives in assets/ beside the icons; the sources stay in ui/.
// Icons rendered at build time (PNG) come from build/public, next to the SVG.
export default defineConfig({
  root: here('./assets'),
  publicDir: here('./build/public'),
  plugins: [vue()],
  resolve: { alias: { '/ui': here('./ui') } },
  define: pageDefines,
  build: {
    outDir: here('./ui/dist'),
    emptyOutDir: true,
    target: 'es2022',
    assetsInlineLimit: 0,
    // One script bundle and one style sheet, embedded into the host; libsodium
    // alone is most of it, so the usual split-your-chunks warning does not apply.
    chunkSizeWarningLimit: 2048,
  },
  server: { port: 1420, strictPort: true },
  test: {
    root: here('.'),
    include: ['ui/**/*.test.ts'],
    environment: 'node',
  },
})
