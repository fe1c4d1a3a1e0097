// What the benchmarks read of a window's processes in /proc: the part each
// plays (host, web, network), its proportional memory and when it started.

import { readFileSync } from 'node:fs'

export type Role = 'host' | 'web' | 'network'
export const ROLES: readonly Role[] = ['host', 'web', 'network']

/** The part a process plays in a window, by its name, or none (the driver,
 *  the sandbox's helpers). `hosts` are the names of the window programs. */
export function roleOf(pid: number, hosts: readonly string[]): Role | undefined {
  let name: string
  try {
    name = readFileSync(`/proc/${pid}/comm`, 'utf8').trim()
  } catch {
    return undefined
  }
  // The kernel keeps the first 15 bytes of a name.
  if (hosts.some((host) => host.slice(0, 15) === name)) return 'host'
  if (name.startsWith('WebKitWebProces')) return 'web'
  if (name.startsWith('WebKitNetworkPr')) return 'network'
  return undefined
}

/** Proportional set size in kilobytes, or 0 for a process that has ended. */
export function pssKb(pid: number): number {
  try {
    const match = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'))
    return match ? Number(match[1]) : 0
  } catch {
    return 0
  }
}

/** Memory no other process maps (private clean and dirty pages), in
 *  kilobytes: unlike PSS, it does not move when other programs that share
 *  libraries with this one start or end, so it shows growth more plainly. */
export function privateKb(pid: number): number {
  try {
    const text = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8')
    let total = 0
    for (const match of text.matchAll(/^Private_(?:Clean|Dirty):\s+(\d+) kB/gm)) total += Number(match[1])
    return total
  } catch {
    return 0
  }
}

/** Megabytes by role, summed over `pids`, by `read` (PSS unless given). */
export function memoryByRole(pids: Iterable<number>, hosts: readonly string[], read = pssKb): Record<Role, number> {
  const total: Record<Role, number> = { host: 0, web: 0, network: 0 }
  for (const pid of pids) {
    const role = roleOf(pid, hosts)
    if (role !== undefined) total[role] += read(pid) / 1024
  }
  return total
}

/** PSS in megabytes by role, summed over `pids`. */
export function pssByRole(pids: Iterable<number>, hosts: readonly string[]): Record<Role, number> {
  return memoryByRole(pids, hosts)
}

const TICKS_PER_SECOND = 100

/** When `pid` started, in milliseconds since the epoch: boot time counted in
 *  ticks, set against the system's uptime read at the same moment (the boot
 *  time in /proc/stat has whole seconds only). */
export function startedAt(pid: number): number {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8')
  const ticks = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19])
  const now = Date.now()
  const uptime = Number(readFileSync('/proc/uptime', 'utf8').split(' ')[0])
  return now - (uptime - ticks / TICKS_PER_SECOND) * 1000
}

/** The system's load average over the last minute. */
export function loadAverage(): number {
  return Number(readFileSync('/proc/loadavg', 'utf8').split(' ')[0])
}

export function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b)
  const middle = sorted.length >> 1
  return sorted.length % 2 === 1 ? sorted[middle]! : (sorted[middle - 1]! + sorted[middle]!) / 2
}
