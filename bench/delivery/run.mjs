// Loads the delivery benchmark (TypeScript) through Vite's module runner and prints its table.
// Usage: bench/delivery/run [messages per way, default 50] [idle seconds, default 120]

import { fileURLToPath } from 'node:url'
import { runnerImport } from 'vite'

const root = fileURLToPath(new URL('../..', import.meta.url))
const messages = Number(process.argv[2] ?? 50)
const idleSeconds = Number(process.argv[3] ?? 120)
if (!Number.isInteger(messages) || messages < 1) throw new Error('bench/delivery/run: the number of messages is a whole number')
if (!Number.isInteger(idleSeconds) || idleSeconds < 1) throw new Error('bench/delivery/run: the idle time is a whole number of seconds')
const { module } = await runnerImport(fileURLToPath(new URL('./bench.ts', import.meta.url)), {
  configFile: false,
  root,
  logLevel: 'warn',
})
console.log(await module.runDeliveryBench(messages, idleSeconds * 1000))
