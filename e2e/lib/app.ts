// One run of the app in a profile of its own, for the window tests.

import { chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { endAll, startTime, WebDriver } from './webdriver'

export const ROOT = fileURLToPath(new URL('../..', import.meta.url))
export const APP = join(ROOT, process.env.BUILD ?? 'build', 'bin/vorn-test')

/** The environment variable that names the profile a process belongs to. */
const PROFILE_MARK = 'VORN_E2E_PROFILE'

export const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms))

/** Probes until `accept` takes what `probe` gives, for up to `tries` × 100 ms. */
export async function eventually<T>(
  probe: () => T | Promise<T>,
  accept: (value: T) => boolean,
  what: string,
  tries = 100,
): Promise<T> {
  let last: T | undefined
  for (let attempt = 0; attempt < tries; attempt++) {
    last = await probe()
    if (accept(last)) return last
    await sleep(100)
  }
  throw new Error(`timed out waiting for ${what}; last saw ${JSON.stringify(last)}`)
}

/** A private home for one run of the app: data, configuration, cache, and
 *  a recording "browser" registered as the default for the opener's schemes. */
export class Profile {
  readonly dir = mkdtempSync(join(tmpdir(), 'vorn-e2e-'))
  readonly data = join(this.dir, 'data')
  readonly opened = join(this.dir, 'opened.txt')

  constructor() {
    const config = join(this.dir, 'config')
    mkdirSync(join(this.data, 'applications'), { recursive: true })
    mkdirSync(config, { recursive: true })
    const recorder = join(this.dir, 'record-url')
    writeFileSync(recorder, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${this.opened}'\n`)
    chmodSync(recorder, 0o755)
    // Folders too: revealing a file falls back to opening its folder when no
    // file manager answers on the bus.
    const schemes = [...['http', 'https', 'mailto', 'tel'].map((scheme) => `x-scheme-handler/${scheme}`), 'inode/directory']
    writeFileSync(
      join(this.data, 'applications', 'vorn-test-recorder.desktop'),
      ['[Desktop Entry]', 'Type=Application', 'Name=Recorder', 'NoDisplay=true',
        `Exec=${recorder} %u`, `MimeType=${schemes.join(';')};`, ''].join('\n'),
    )
    writeFileSync(
      join(config, 'mimeapps.list'),
      ['[Default Applications]', ...schemes.map((type) => `${type}=vorn-test-recorder.desktop`), ''].join('\n'),
    )
  }

  get env(): NodeJS.ProcessEnv {
    return {
      ...process.env,
      XDG_DATA_HOME: this.data,
      XDG_CONFIG_HOME: join(this.dir, 'config'),
      XDG_CACHE_HOME: join(this.dir, 'cache'),
      // Every process of a run inherits this: the driver, the program and the
      // web view's helpers, wherever they end up in the process tree.
      [PROFILE_MARK]: this.dir,
    }
  }

  /** The processes still running with this profile's environment (pid →
   *  start time), whoever their parent is now. */
  processes(): Map<number, string> {
    // One entry, whole: NUL before and after it.
    const mark = Buffer.from(`\0${PROFILE_MARK}=${this.dir}\0`)
    const found = new Map<number, string>()
    for (const name of readdirSync('/proc')) {
      if (!/^\d+$/.test(name)) continue
      const pid = Number(name)
      if (pid === process.pid) continue
      let environment: Buffer
      try {
        environment = Buffer.concat([Buffer.from([0]), readFileSync(`/proc/${name}/environ`)])
      } catch {
        continue // ended meanwhile, or not ours to read
      }
      const started = startTime(pid)
      if (started !== undefined && environment.includes(mark)) found.set(pid, started)
    }
    return found
  }

  openedUrls(): string[] {
    return existsSync(this.opened) ? readFileSync(this.opened, 'utf8').split('\n').filter((line) => line !== '') : []
  }

  /** Removes the profile once every process started in it has ended: the
   *  program and the web view's helpers write into its cache folders (shader
   *  caches, network cache) until they exit, even after their driver quit.
   *  What has not ended after a grace period is killed first. */
  async remove(graceMs = 10_000): Promise<void> {
    await endAll(this.processes(), graceMs)
    const left = this.processes()
    if (left.size > 0) throw new Error(`processes of profile ${this.dir} did not end: ${[...left.keys()].join(', ')}`)
    rmSync(this.dir, { recursive: true, force: true })
  }
}

/** Starts the app in `profile` and waits for its page and host bridge. */
export async function openApp(
  profile: Profile,
  options: { binary?: string; env?: NodeJS.ProcessEnv } = {},
): Promise<WebDriver> {
  const driver = await WebDriver.start({
    binary: options.binary ?? APP,
    args: ['--automation'],
    env: { ...profile.env, ...options.env },
  })
  await eventually(
    () => driver.run<boolean>("return document.readyState === 'complete' && typeof window.__VORN_HOST__?.invoke === 'function'"),
    (ready) => ready,
    'the entry page and the host bridge',
  )
  return driver
}
