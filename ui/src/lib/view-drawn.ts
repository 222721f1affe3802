// Whether the view around a component has been shown yet (see views/ViewPane.vue).
import { inject, type InjectionKey, type Ref, ref } from 'vue'

export const VIEW_DRAWN: InjectionKey<Readonly<Ref<boolean>>> = Symbol('view-drawn')

// Outside a view pane (a component tested on its own) everything is drawn.
export function useViewDrawn(): Readonly<Ref<boolean>> {
  return inject(VIEW_DRAWN, ref(true))
}
