-- FOR I& = 1 TO n: S& = S& + I& MOD 7: NEXT (the counts of kq_bench.cpp)
local n = 5000000
local s = 0
for i = 1, n do s = s + i % 7 end
print(s)
