// Builds the QR decode benchmark with Vite, then runs it in Chromium and in
// the real window when they are there. Figures are frames per second and
// ratios, never pass/fail times.
// Usage: bench/qr_decode/run [seconds per measurement, default 2] [rounds, default 3]

import { existsSync } from 'node:fs'
import { readFile } from 'node:fs/promises'
import { createRequire } from 'node:module'
import { createServer } from 'node:http'
import { fileURLToPath } from 'node:url'
import { build } from 'vite'

const root = fileURLToPath(new URL('../..', import.meta.url))
const here = (path) => fileURLToPath(new URL(path, import.meta.url))
const outDir = `${root}/build/bench-qr`
const seconds = Number(process.argv[2] ?? 2)
const rounds = Number(process.argv[3] ?? 3)
const chromium = '/usr/bin/chromium'

const common = { configFile: false, root, logLevel: 'warn', build: { emptyOutDir: false, minify: true, target: 'es2022' } }
await build({
  ...common,
  build: {
    ...common.build,
    outDir: `${outDir}/web`,
    lib: { entry: here('./bench.ts'), formats: ['iife'], name: 'VornQrBench', fileName: () => 'bench.js' },
  },
})
await build({
  ...common,
  define: {
    __VORN_RELAY_HOST__: '"127.0.0.1"',
    __VORN_DEFAULT_ORIGINS__: JSON.stringify(
      JSON.parse(await readFile(here('../../assets/relay-ports.json'), 'utf8')).ports.map((port) => `127.0.0.1:${port}`),
    ),
  },
  build: { ...common.build, ssr: here('./window.ts'), outDir: `${outDir}/node`, rollupOptions: { output: { entryFileNames: 'window.mjs' } } },
})
const script = await readFile(`${outDir}/web/bench.js`, 'utf8')
const wasm = (await readFile(createRequire(import.meta.url).resolve('zxing-wasm/reader/zxing_reader.wasm'))).toString('base64')
let status = 0

if (!existsSync(chromium)) {
  console.log(`QR decode benchmark, Chromium: skipped (${chromium} not found)`)
} else {
  const { chromium: launcher } = await import('playwright-core')
  const server = createServer(async (request, response) => {
    response.writeHead(200, { 'content-type': 'text/html' })
    response.end('<!doctype html><meta charset="utf-8"><title>QR decode bench</title>')
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  const browser = await launcher.launch({
    executablePath: chromium,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--no-first-run'],
  })
  try {
    const tab = await browser.newPage()
    await tab.goto(`http://127.0.0.1:${server.address().port}/`)
    await tab.addScriptTag({ content: script })
    const text = await tab.evaluate(
      async ([bytes, s, r, where]) => {
        const wasm = Uint8Array.from(atob(bytes), (c) => c.charCodeAt(0))
        const figures = await VornQrBench.runDecodeBench(wasm, s, r)
        return VornQrBench.formatFigures(where, figures)
      },
      [wasm, seconds, rounds, `Chromium ${browser.version()}`],
    )
    console.log(text)
    if (text.includes('WRONG')) status = 1
  } finally {
    await browser.close()
    server.close()
  }
}

const { inWindow } = await import(`${outDir}/node/window.mjs`)
try {
  const result = await inWindow(`${root}/${process.env.BUILD ?? 'build'}/bin/vorn-test`, script, wasm, seconds, rounds)
  if (result === undefined) console.log('QR decode benchmark, window: skipped (build/bin/vorn-test not built)')
  else {
    console.log(result.text)
    if (!result.figures.decoded) status = 1
  }
} catch (error) {
  console.log(`QR decode benchmark, window: failed: ${String(error)}`)
  status = 1
}
process.exit(status)
