import { describe, expect, it } from 'vitest'
import { carryingLocalChange, localChangesWatch, markLocalChange } from './localMarks'
import { deferred } from './testing/harness'

describe('local change marks', () => {
  it('a watch sees the rows changed after it began and those whose change is still on its way, not older ones', async () => {
    markLocalChange('before')
    const carried = deferred()
    const running = carryingLocalChange('slow', () => carried.promise)
    const watch = localChangesWatch()
    // Begun before the watch, but its table and the server may change any moment.
    expect(watch.changed('slow')).toBe(true)
    expect(watch.changed('before')).toBe(false)
    markLocalChange('after')
    expect(watch.changed('after')).toBe(true)
    carried.resolve()
    await running
    expect(watch.changed('slow')).toBe(true)

    const later = localChangesWatch()
    expect([later.changed('slow'), later.changed('after'), later.changed('untouched')]).toEqual([false, false, false])
    watch.close()
    later.close()
    // With every watch closed the marks go; a new watch starts clean.
    const next = localChangesWatch()
    expect(next.changed('after')).toBe(false)
    next.close()
  })
})
