import { describe, expect, it } from 'vitest'
import { inRowOrder } from './rowOrder'

const tick = () => new Promise((resolve) => setTimeout(resolve, 0))

describe('the order of row writes', () => {
  // Each handler waits on the table a different time; a later one of the same path still runs after.
  it.each([
    { what: 'a rename after a creation', first: ['/R/f'], second: ['/R/f', '/R/g'], ordered: true },
    { what: 'a creation over the name a deletion left, in another case', first: ['/R/F'], second: ['r/f/'], ordered: true },
    { what: 'a move onto the path a rename is writing', first: ['/R/a', '/R/b'], second: ['/R/b', '/R/D/b'], ordered: true },
    { what: 'changes of other paths', first: ['/R/a'], second: ['/R/b'], ordered: false },
    { what: 'a folder made in a folder being moved', first: ['/R/D', '/R/A/D'], second: ['/R/A/D/misc'], ordered: true },
    { what: 'a file made deep below a folder being renamed', first: ['/R/D', '/R/E'], second: ['/r/e/x/y/f.txt'], ordered: true },
    { what: 'a folder renamed after a deletion below it, which looks its row up by path', first: ['/R/D/x'], second: ['/R/D', '/R/E'], ordered: true },
    { what: 'a sibling that shares a name prefix', first: ['/R/D'], second: ['/R/DD/x'], ordered: false },
  ])('$what', async ({ first, second, ordered }) => {
    const steps: string[] = []
    let open!: () => void
    const slow = new Promise<void>((resolve) => (open = resolve))
    const one = inRowOrder(first, async (written) => {
      steps.push('first starts')
      await slow
      steps.push('first written')
      written()
      await tick()
      steps.push('first ends')
    })
    const two = inRowOrder(second, async () => {
      steps.push('second starts')
    })
    await tick()
    open()
    await Promise.all([one, two])
    if (ordered) {
      expect(steps.indexOf('second starts')).toBeGreaterThan(steps.indexOf('first written'))
      // A claim ends once the row is written, not when the handler ends.
      expect(steps.indexOf('second starts')).toBeLessThan(steps.indexOf('first ends'))
    } else {
      expect(steps[1]).toBe('second starts')
    }
  })

  it('a handler that fails before writing still lets the next one run', async () => {
    const failed = inRowOrder(['/R/x'], async () => {
      throw new Error('the table refused')
    })
    const next = inRowOrder(['/R/x'], async () => 'ran')
    await expect(failed).rejects.toThrow('the table refused')
    await expect(next).resolves.toBe('ran')
  })
})
