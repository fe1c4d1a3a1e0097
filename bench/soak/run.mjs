// Loads the soak benchmark (TypeScript) through Vite's module runner and prints its table.
// Usage: bench/soak/run [minutes, default 3; 30 for the full run] [chat|home|stranger|quiet, default chat]

import { fileURLToPath } from 'node:url'
import { runnerImport } from 'vite'

const root = fileURLToPath(new URL('../..', import.meta.url))
const minutes = Number(process.argv[2] ?? 3)
if (!Number.isInteger(minutes) || minutes < 1) throw new Error('bench/soak/run: the duration is a whole number of minutes')
const variant = process.argv[3] ?? 'chat'
const { module } = await runnerImport(fileURLToPath(new URL('./bench.ts', import.meta.url)), {
  configFile: false,
  root,
  logLevel: 'warn',
})
if (!module.VARIANTS.includes(variant)) throw new Error(`bench/soak/run: the variant is one of ${module.VARIANTS.join(', ')}`)
console.log(await module.runSoakBench(minutes, variant))
