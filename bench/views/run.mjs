// Loads the views benchmark (TypeScript) through Vite's module runner and prints its table.
// Usage: bench/views/run [rounds, default 5] [N ..., default 1000 10000]

import { fileURLToPath } from 'node:url'
import { runnerImport } from 'vite'

const root = fileURLToPath(new URL('../..', import.meta.url))
const rounds = Number(process.argv[2] ?? 5)
const { module } = await runnerImport(fileURLToPath(new URL('./bench.ts', import.meta.url)), {
  configFile: false,
  root,
  logLevel: 'warn',
})
const scales = process.argv.slice(3).map(Number)
console.log(await module.runViewsBench(rounds, scales.length > 0 ? scales : undefined))
