// Loads the start-up benchmark (TypeScript) through Vite's module runner and prints its table.
// Usage: bench/startup/run [rounds, default 5]

import { fileURLToPath } from 'node:url'
import { runnerImport } from 'vite'

const root = fileURLToPath(new URL('../..', import.meta.url))
const rounds = Number(process.argv[2] ?? 5)
const { module } = await runnerImport(fileURLToPath(new URL('./bench.ts', import.meta.url)), {
  configFile: false,
  root,
  logLevel: 'warn',
})
console.log(await module.runStartupBench(rounds))
