import { readFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'

// What the page is built with, shared by the page's build and every test
// configuration. The relay ports come from the file the host's build reads too,
// so the page and the host never disagree on the built-in origins.
const relayHost = process.env.VORN_RELAY_HOST ?? '127.0.0.1'
const portsFile = fileURLToPath(new URL('./assets/relay-ports.json', import.meta.url))
const relayPorts = (JSON.parse(readFileSync(portsFile, 'utf8')) as { ports: number[] }).ports

export const pageDefines = {
  __VORN_RELAY_HOST__: JSON.stringify(relayHost),
  __VORN_DEFAULT_ORIGINS__: JSON.stringify(relayPorts.map((port) => `${relayHost}:${port}`)),
}
