import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h } from 'vue'
import { mount } from '@vue/test-utils'
import { createAppI18n } from '../i18n'
import { configureUploads, resetUploads } from '../main/uploads'
import { scriptedUploads, type ScriptedUploads } from '../main/testing/scriptedUploads'

const native = vi.hoisted(() => ({
  answers: new Map<string, () => Promise<unknown>>(),
  calls: [] as Array<{ name: string; args: unknown }>,
  teardowns: 0,
  resumed: [] as unknown[],
}))

vi.mock('../shell/bridge', () => ({
  invoke: (name: string, args?: unknown) => {
    native.calls.push({ name, args })
    return native.answers.get(name)?.() ?? Promise.resolve(null)
  },
  listen: () => Promise.resolve(() => {}),
}))
vi.mock('../sync/queue', () => ({
  beginSyncTeardown: () => {
    native.teardowns += 1
    return Promise.resolve()
  },
}))

vi.mock('../main/engine', async (original) => ({
  ...(await original<typeof import('../main/engine')>()),
  resumeAfterFailedTeardown: (trigger: boolean) => void native.resumed.push(trigger),
}))

const { QUIT_AFTER_CANCEL_DELAY_MS, QUIT_WAIT_LIMITS, cancelAllUploads, useQuitFlow } = await import('./quitFlow')

const never = () => new Promise<never>(() => {})
const names = () => native.calls.map((c) => c.name)

function quitFlow() {
  let flow!: ReturnType<typeof useQuitFlow>
  mount(defineComponent({ setup: () => ((flow = useQuitFlow()), () => h('div')) }), {
    global: { plugins: [createAppI18n('en')] },
  })
  return flow
}

let uploads: ScriptedUploads

beforeEach(() => {
  vi.useFakeTimers()
  native.answers.clear()
  native.calls = []
  native.teardowns = 0
  native.resumed = []
  uploads = scriptedUploads()
  configureUploads(uploads)
  vi.spyOn(console, 'error').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  vi.spyOn(console, 'info').mockImplementation(() => {})
  vi.spyOn(console, 'debug').mockImplementation(() => {})
})
afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
  resetUploads()
})

const three = [
  { id: '1', status: 'uploading' as const },
  { id: '2', status: 'queued' as const },
  { id: '3', status: 'paused' as const },
  { id: '4', status: 'completed' as const },
]

describe('quit flow', () => {
  it('with no active uploads acknowledges, asks nothing, cancels nothing, does not wait and quits at once', async () => {
    await quitFlow().requestQuit()
    expect(names()).toEqual(['cmd_ack_quit_request', 'cmd_quit_app'])
    expect(native.teardowns).toBe(1)
    expect(uploads.cancelled).toEqual([])
    expect(console.debug).toHaveBeenCalledWith('[cancelAllUploads] No uploads in flight; nothing to cancel')
  })

  it('with three active uploads shows the window, asks once with count 3, cancels all three and quits 1500 ms later', async () => {
    uploads.set(three)
    native.answers.set('dialog.message', () => Promise.resolve('Ok'))
    const done = quitFlow().requestQuit()
    await vi.advanceTimersByTimeAsync(0)
    expect(names()).toEqual(['cmd_ack_quit_request', 'cmd_show_window', 'dialog.message'])
    const question = native.calls[2].args as Record<string, string>
    expect(question).toMatchObject({ kind: 'warning', buttons: 'OkCancel', title: 'Uploads in progress' })
    expect(question.message).toMatch(/^3 uploads are still in progress/)
    await vi.advanceTimersByTimeAsync(0)
    expect(uploads.cancelled.sort()).toEqual(['1', '2', '3'])
    expect(console.info).toHaveBeenCalledWith('[cancelAllUploads] Cancelling 3 upload(s) before exit')
    await vi.advanceTimersByTimeAsync(QUIT_AFTER_CANCEL_DELAY_MS - 1)
    expect(names()).not.toContain('cmd_quit_app')
    await vi.advanceTimersByTimeAsync(1)
    await done
    expect(names().filter((n) => n === 'dialog.message')).toHaveLength(1)
    expect(names().at(-1)).toBe('cmd_quit_app')
  })

  it('declining leaves the uploads untouched and the next request asks again', async () => {
    uploads.set(three)
    native.answers.set('dialog.message', () => Promise.resolve('Cancel'))
    const flow = quitFlow()
    await flow.requestQuit()
    expect(uploads.cancelled).toEqual([])
    expect(native.teardowns).toBe(0)
    expect(names()).not.toContain('cmd_quit_app')
    await flow.requestQuit()
    expect(names().filter((n) => n === 'dialog.message')).toHaveLength(2)
  })

  it('a request while the question is open is acknowledged and otherwise ignored', async () => {
    uploads.set(three)
    let answer!: (button: string) => void
    native.answers.set('dialog.message', () => new Promise((resolve) => (answer = resolve)))
    const flow = quitFlow()
    const first = flow.requestQuit()
    await vi.advanceTimersByTimeAsync(0)
    await flow.requestQuit()
    expect(names().filter((n) => n === 'cmd_ack_quit_request')).toHaveLength(2)
    expect(names().filter((n) => n === 'dialog.message')).toHaveLength(1)
    answer('Cancel')
    await first
    expect(names()).not.toContain('cmd_quit_app')
  })

  it('after a successful quit command the flag stays set and nothing is given back', async () => {
    const flow = quitFlow()
    await flow.requestQuit()
    await flow.requestQuit()
    expect(names().filter((n) => n === 'cmd_quit_app')).toHaveLength(1)
    expect(native.resumed).toEqual([])
  })
})

describe('quit flow waits are bounded', () => {
  it.each([
    ['the acknowledgement never answers', 'cmd_ack_quit_request', 'hang'],
    ['the acknowledgement fails', 'cmd_ack_quit_request', 'fail'],
    ['showing the window never answers', 'cmd_show_window', 'hang'],
    ['showing the window fails', 'cmd_show_window', 'fail'],
  ])('%s: the flow goes on and quits', async (_, command, how) => {
    uploads.set(three)
    native.answers.set(command, how === 'fail' ? () => Promise.reject('no such command') : never)
    native.answers.set('dialog.message', () => Promise.resolve('Ok'))
    const done = quitFlow().requestQuit()
    await vi.advanceTimersByTimeAsync(QUIT_WAIT_LIMITS.native + QUIT_AFTER_CANCEL_DELAY_MS)
    await done
    expect(names().at(-1)).toBe('cmd_quit_app')
    const logged = [...vi.mocked(console.warn).mock.calls, ...vi.mocked(console.error).mock.calls].flat().join('\n')
    if (command === 'cmd_show_window') expect(logged).toContain('Failed to show window before quit confirmation: ')
    else expect(logged).toContain('Failed to acknowledge the quit request: ')
  })

  it('an unanswered question counts as declined once its bound has passed', async () => {
    uploads.set(three)
    native.answers.set('dialog.message', never)
    const flow = quitFlow()
    const done = flow.requestQuit()
    await vi.advanceTimersByTimeAsync(QUIT_WAIT_LIMITS.answer)
    await done
    expect(uploads.cancelled).toEqual([])
    expect(names()).not.toContain('cmd_quit_app')
    native.answers.set('dialog.message', () => Promise.resolve('Ok'))
    const again = flow.requestQuit()
    await vi.advanceTimersByTimeAsync(QUIT_AFTER_CANCEL_DELAY_MS)
    await again
    expect(names().at(-1)).toBe('cmd_quit_app')
  })

  it('cancellations that never settle hold the quit no longer than their bound', async () => {
    uploads.set(three)
    native.answers.set('dialog.message', () => Promise.resolve('Ok'))
    configureUploads({ cancelUpload: never })
    const done = quitFlow().requestQuit()
    await vi.advanceTimersByTimeAsync(QUIT_WAIT_LIMITS.cancel + QUIT_AFTER_CANCEL_DELAY_MS)
    await done
    expect(console.error).toHaveBeenCalledWith(expect.stringMatching(/^Failed to cancel uploads before quitting: /))
    expect(names().at(-1)).toBe('cmd_quit_app')
  })

  it.each([
    ['fails', () => Promise.reject('exit refused')],
    ['never answers', never],
  ])('a quit command that %s gives the synchronisation back, tells the user, and clears the flag, so Quit can be chosen again', async (_, answer) => {
    uploads.set(three)
    native.answers.set('dialog.message', () => Promise.resolve('Ok'))
    native.answers.set('cmd_quit_app', answer)
    const flow = quitFlow()
    const done = flow.requestQuit()
    await vi.advanceTimersByTimeAsync(QUIT_AFTER_CANCEL_DELAY_MS + QUIT_WAIT_LIMITS.quit)
    await done
    expect(console.error).toHaveBeenCalledWith(expect.stringMatching(/^Failed to quit application: /))
    // Actions run again; the periodic trigger was never stopped.
    expect(native.resumed).toEqual([false])
    const told = native.calls.filter((c) => c.name === 'dialog.message').at(-1)!.args
    expect(told).toMatchObject({ title: 'Vaultbays Drive could not quit', kind: 'error', buttons: 'Ok', okLabel: 'OK' })
    expect(String((told as { message: string }).message)).toMatch(/^Vaultbays Drive could not be closed\. Synchronization goes on.*\n\nDetails: /s)
    uploads.set([])
    native.answers.delete('cmd_quit_app')
    await flow.requestQuit()
    expect(names().filter((n) => n === 'cmd_quit_app')).toHaveLength(2)
  })
})

describe('cancelAllUploads', () => {
  it('asks every queued, uploading or paused upload to cancel, ignores failures and answers their number', async () => {
    uploads.set(three)
    configureUploads({ cancelUpload: (id) => (id === '2' ? Promise.reject(new Error('gone')) : Promise.resolve()) })
    expect(await cancelAllUploads()).toBe(3)
  })
})
