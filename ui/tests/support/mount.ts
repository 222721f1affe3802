import { createPinia, setActivePinia } from 'pinia'
import { createApp, nextTick, type Component } from 'vue'

export interface Mounted {
  el: HTMLElement
  unmount(): void
}

/** Mounts a component with a fresh store instance into the document. */
export function mount(component: Component): Mounted {
  const el = document.createElement('div')
  document.body.appendChild(el)
  const pinia = createPinia()
  setActivePinia(pinia)
  const app = createApp(component)
  app.use(pinia)
  app.mount(el)
  let mounted = true
  return {
    el,
    unmount() {
      if (!mounted) return
      mounted = false
      app.unmount()
      el.remove()
    },
  }
}

export async function typeInto(input: HTMLInputElement, value: string): Promise<void> {
  input.value = value
  input.dispatchEvent(new Event('input', { bubbles: true }))
  await nextTick()
}

export async function press(target: Element, key: string): Promise<KeyboardEvent> {
  const event = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true })
  target.dispatchEvent(event)
  await nextTick()
  return event
}

export function $(root: ParentNode, selector: string): HTMLElement {
  const el = root.querySelector<HTMLElement>(selector)
  if (!el) throw new Error(`no element matches ${selector}`)
  return el
}
