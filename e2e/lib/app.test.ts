// The profile's own tidying, without a window: a process started in a profile
// and left behind by its parent (as the web view's helpers are, once their
// program has quit) must not be writing into the folders as they go.

import { spawn } from 'node:child_process'
import { existsSync } from 'node:fs'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import { eventually, Profile } from './app'
import { alive } from './webdriver'

describe('a profile', () => {
  it('is removed only once a detached process still writing into its cache has ended', async () => {
    const profile = new Profile()
    const cache = join(profile.dir, 'cache', 'mesa_shader_cache')
    const writer = spawn(
      'sh',
      ['-c', `while :; do mkdir -p "$0" && : > "$0/entry-$(date +%s%N)"; sleep 0.01; done`, cache],
      { env: profile.env, detached: true, stdio: 'ignore' },
    )
    writer.unref()
    await eventually(() => existsSync(cache), Boolean, 'the writer to start')
    const pid = writer.pid!
    expect([...profile.processes().keys()]).toContain(pid)
    const other = new Profile()
    expect([...other.processes().keys()]).not.toContain(pid)
    await other.remove()

    await profile.remove(200)
    expect(alive(pid)).toBe(false)
    expect(existsSync(profile.dir)).toBe(false)
  })
})
