-- A CronJob is suspended when spec.suspend is set, otherwise healthy: the health of each run
-- belongs to its Job.
if obj.spec ~= nil and obj.spec.suspend == true then
  return {status = "Suspended", message = "CronJob is suspended"}
end
local message = "CronJob has not run yet"
if obj.status ~= nil and obj.status.lastScheduleTime ~= nil then
  message = "Last scheduled at " .. obj.status.lastScheduleTime
end
return {status = "Healthy", message = message}
