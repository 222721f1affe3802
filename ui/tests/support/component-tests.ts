// What every component test file needs around each test: fake timers, a visible page, a fresh
// stub host, a quiet console.warn, and whatever the test mounted unmounted afterwards.
import { afterEach, beforeEach, vi } from 'vitest'
import type { Component } from 'vue'
import { mount as mountOnce, type Mounted } from './mount'
import { installStubHost, removeStubHost, setVisibility, type Handler, type StubHost } from './stub-host'

export interface ComponentTests {
  /** The current test's stub host (one object for the file; its contents are the test's own). */
  stub: StubHost
  /** Mounts for this test only. */
  mount(component: Component): Mounted
}

/** Call once at the top of a test file; `handlers` gives each test's stub host its first answers. */
export function componentTests(handlers: () => Record<string, Handler> = () => ({})): ComponentTests {
  const stub = {} as StubHost
  const live: Mounted[] = []
  beforeEach(() => {
    vi.useFakeTimers()
    setVisibility('visible')
    Object.assign(stub, installStubHost(handlers()))
    vi.spyOn(console, 'warn').mockImplementation(() => {})
  })
  afterEach(() => {
    for (const mounted of live.splice(0)) mounted.unmount()
    vi.useRealTimers()
    removeStubHost()
  })
  return {
    stub,
    mount(component) {
      const mounted = mountOnce(component)
      live.push(mounted)
      return mounted
    },
  }
}
