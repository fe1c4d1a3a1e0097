import { describe, expect, it } from 'vitest'
import { useDialogRun } from './dialogRun'

describe('a dialog that runs one action', () => {
  it('closes and empties itself only after the action succeeded', async () => {
    let field = 'typed'
    const dialog = useDialogRun(() => (field = ''))
    dialog.open()
    expect([dialog.isOpen.value, field]).toEqual([true, ''])
    field = 'SUPPRIMER'

    await dialog.run(() => Promise.reject(new Error('Trousseau verrouillé')))
    expect([dialog.isOpen.value, dialog.error.value, field]).toEqual([true, 'Trousseau verrouillé', 'SUPPRIMER'])

    await dialog.run(() => Promise.resolve())
    expect([dialog.isOpen.value, dialog.error.value, field]).toEqual([false, '', ''])
  })

  it('neither closes nor runs twice while its action runs', async () => {
    const dialog = useDialogRun()
    dialog.open()
    let finish: () => void = () => {}
    let runs = 0
    const first = dialog.run(() => {
      runs += 1
      return new Promise<void>((resolve) => (finish = resolve))
    })
    dialog.close()
    await dialog.run(async () => {
      runs += 1
    })
    expect([dialog.isOpen.value, dialog.busy.value, runs]).toEqual([true, true, 1])
    finish()
    await first
    expect([dialog.isOpen.value, dialog.busy.value]).toEqual([false, false])
  })
})
