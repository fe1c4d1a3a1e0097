// Builds the crypto benchmark with Vite, runs it in Node, then in Chromium when present.
// Usage: bench/crypto/run [seconds per measurement, default 1] [rounds, default 3]

import { existsSync } from 'node:fs'
import { readFile } from 'node:fs/promises'
import { createServer } from 'node:http'
import { fileURLToPath } from 'node:url'
import { build } from 'vite'

const root = fileURLToPath(new URL('../..', import.meta.url))
const entry = fileURLToPath(new URL('./bench.ts', import.meta.url))
const outDir = `${root}/build/bench-crypto`
const seconds = Number(process.argv[2] ?? 1)
const rounds = Number(process.argv[3] ?? 3)
const chromium = '/usr/bin/chromium'

const common = { configFile: false, root, logLevel: 'warn', build: { emptyOutDir: false, minify: true, target: 'es2022' } }

// Node: dependencies stay external and load from node_modules as Node resolves them.
await build({
  ...common,
  build: { ...common.build, ssr: entry, outDir: `${outDir}/node`, rollupOptions: { output: { entryFileNames: 'bench.mjs' } } },
})
// Browser: one self-contained module, as the app bundles it.
await build({
  ...common,
  build: {
    ...common.build,
    outDir: `${outDir}/web`,
    lib: { entry, formats: ['es'], fileName: () => 'bench.mjs' },
  },
})

const node = await import(`${outDir}/node/bench.mjs`)
console.log(node.formatResults(`Node ${process.version}`, await node.runCryptoBench(seconds, rounds)))

if (!existsSync(chromium)) {
  console.log(`crypto benchmark, browser: skipped (${chromium} not found)`)
} else {
  const { chromium: launcher } = await import('playwright-core')
  const page = '<!doctype html><meta charset="utf-8"><title>crypto bench</title>'
  const server = createServer(async (request, response) => {
    if (request.url === '/bench.mjs') {
      response.writeHead(200, { 'content-type': 'text/javascript' })
      response.end(await readFile(`${outDir}/web/bench.mjs`))
    } else {
      response.writeHead(200, { 'content-type': 'text/html' })
      response.end(page)
    }
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  const browser = await launcher.launch({
    executablePath: chromium,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run'],
  })
  try {
    const tab = await browser.newPage()
    await tab.goto(`http://127.0.0.1:${server.address().port}/`)
    const version = await browser.version()
    const text = await tab.evaluate(async ([s, r, where]) => {
      const bench = await import('/bench.mjs')
      return bench.formatResults(where, await bench.runCryptoBench(s, r))
    }, [seconds, rounds, `Chromium ${version}`])
    console.log(text)
  } finally {
    await browser.close()
    server.close()
  }
}
