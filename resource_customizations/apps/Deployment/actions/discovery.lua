-- Actions of a Deployment: restart its pods, pause or resume its rollout, scale it.
local paused = obj.spec ~= nil and obj.spec.paused == true
return {
  restart = {iconClass = "fa fa-fw fa-rotate-right", displayName = "Restart"},
  pause = {iconClass = "fa fa-fw fa-circle-pause", displayName = "Pause rollout", disabled = paused},
  resume = {iconClass = "fa fa-fw fa-circle-play", displayName = "Resume rollout", disabled = not paused},
  scale = {iconClass = "fa fa-fw fa-up-right-and-down-left-from-center", displayName = "Scale",
           params = {{name = "replicas"}}},
}
